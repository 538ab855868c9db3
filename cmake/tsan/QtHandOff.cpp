// Linked into every program of a ThreadSanitizer build (CALDRIX_TSAN).
//
// Qt from the distribution is not instrumented: when one thread hands work to
// another through Qt (a posted or queued call, a queued signal, a single-shot
// timer, the thread pool, a contended QMutex) the hand-off happens inside
// libQt6Core, out of ThreadSanitizer's sight, and every access of the handed
// data is then reported as a race. These wrappers take the entry points our
// code calls (through the PLT, so a definition in the program wins) and tell
// ThreadSanitizer about the hand-off: a release before Qt queues the work, an
// acquire before the receiving thread runs it. Nothing here changes behaviour.
//
// The queue hand-offs share one synchronisation object, so a delivered event
// is ordered after every earlier post: this can hide a race between a poster
// and a handler (never report one that is not there).
#include <QCoreApplication>
#include <QRunnable>
#include <dlfcn.h>

#include <functional>

extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);

namespace {

char gQueue;

template <typename F>
F real(const char* name) {
    static_assert(sizeof(F) == sizeof(void*));
    void* p = dlsym(RTLD_NEXT, name);
    if (!p) __builtin_trap();
    F f;
    __builtin_memcpy(&f, &p, sizeof f);
    return f;
}

#define CX_REAL(type, name)                       \
    static const auto next = real<type>(name);

bool onEventDelivery(void**) {
    // The handler sees what every poster wrote; what it did before is
    // published for whoever the next hand-off reaches.
    __tsan_acquire(&gQueue);
    __tsan_release(&gQueue);
    return false;  // delivery goes on as usual
}

struct Register {
    Register() { QInternal::registerCallback(QInternal::EventNotifyCallback, onEventDelivery); }
} gRegister;

std::function<void()> acquiring(std::function<void()>* f) {
    __tsan_release(&gQueue);
    return [g = std::move(*f)] {
        __tsan_acquire(&gQueue);
        if (g) g();
    };
}

}  // namespace

#define CX_MANGLED(name) __asm__(name)

// static void QCoreApplication::postEvent(QObject*, QEvent*, int)
extern "C" void cx_postEvent(void* r, void* e, int p) CX_MANGLED("_ZN16QCoreApplication9postEventEP7QObjectP6QEventi");
extern "C" void cx_postEvent(void* r, void* e, int p) {
    CX_REAL(void (*)(void*, void*, int), "_ZN16QCoreApplication9postEventEP7QObjectP6QEventi")
    __tsan_release(&gQueue);
    next(r, e, p);
}

// static bool QMetaObject::invokeMethodImpl(QObject*, QSlotObjectBase*, Qt::ConnectionType, void*)
extern "C" bool cx_invokeMethodImpl(void* o, void* s, int t, void* r)
    CX_MANGLED("_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv");
extern "C" bool cx_invokeMethodImpl(void* o, void* s, int t, void* r) {
    CX_REAL(bool (*)(void*, void*, int, void*),
            "_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv")
    __tsan_release(&gQueue);
    return next(o, s, t, r);
}

// static void QMetaObject::activate(QObject*, const QMetaObject*, int, void**) and its two forms
extern "C" void cx_activate1(void* o, const void* m, int i, void** a) CX_MANGLED("_ZN11QMetaObject8activateEP7QObjectPKS_iPPv");
extern "C" void cx_activate1(void* o, const void* m, int i, void** a) {
    CX_REAL(void (*)(void*, const void*, int, void**), "_ZN11QMetaObject8activateEP7QObjectPKS_iPPv")
    __tsan_release(&gQueue);
    next(o, m, i, a);
}
extern "C" void cx_activate2(void* o, int i, void** a) CX_MANGLED("_ZN11QMetaObject8activateEP7QObjectiPPv");
extern "C" void cx_activate2(void* o, int i, void** a) {
    CX_REAL(void (*)(void*, int, void**), "_ZN11QMetaObject8activateEP7QObjectiPPv")
    __tsan_release(&gQueue);
    next(o, i, a);
}
extern "C" void cx_activate3(void* o, int j, int i, void** a) CX_MANGLED("_ZN11QMetaObject8activateEP7QObjectiiPPv");
extern "C" void cx_activate3(void* o, int j, int i, void** a) {
    CX_REAL(void (*)(void*, int, int, void**), "_ZN11QMetaObject8activateEP7QObjectiiPPv")
    __tsan_release(&gQueue);
    next(o, j, i, a);
}

// static void QTimer::singleShotImpl(int, Qt::TimerType, const QObject*, QSlotObjectBase*)
extern "C" void cx_singleShotImpl(int ms, int type, const void* o, void* s)
    CX_MANGLED("_ZN6QTimer14singleShotImplEiN2Qt9TimerTypeEPK7QObjectPN9QtPrivate15QSlotObjectBaseE");
extern "C" void cx_singleShotImpl(int ms, int type, const void* o, void* s) {
    CX_REAL(void (*)(int, int, const void*, void*),
            "_ZN6QTimer14singleShotImplEiN2Qt9TimerTypeEPK7QObjectPN9QtPrivate15QSlotObjectBaseE")
    __tsan_release(&gQueue);
    next(ms, type, o, s);
}

// static QRunnable* QRunnable::create(std::function<void()>): the pool runs it on another thread.
extern "C" void* cx_runnableCreate(std::function<void()>* f) CX_MANGLED("_ZN9QRunnable6createESt8functionIFvvEE");
extern "C" void* cx_runnableCreate(std::function<void()>* f) {
    CX_REAL(void* (*)(std::function<void()>*), "_ZN9QRunnable6createESt8functionIFvvEE")
    std::function<void()> wrapped = acquiring(f);
    return next(&wrapped);
}

// void QThreadPool::start(std::function<void()>, int) and bool tryStart(std::function<void()>)
extern "C" void cx_poolStart(void* pool, std::function<void()>* f, int p) CX_MANGLED("_ZN11QThreadPool5startESt8functionIFvvEEi");
extern "C" void cx_poolStart(void* pool, std::function<void()>* f, int p) {
    CX_REAL(void (*)(void*, std::function<void()>*, int), "_ZN11QThreadPool5startESt8functionIFvvEEi")
    std::function<void()> wrapped = acquiring(f);
    next(pool, &wrapped, p);
}
extern "C" bool cx_poolTryStart(void* pool, std::function<void()>* f) CX_MANGLED("_ZN11QThreadPool8tryStartESt8functionIFvvEE");
extern "C" bool cx_poolTryStart(void* pool, std::function<void()>* f) {
    CX_REAL(bool (*)(void*, std::function<void()>*), "_ZN11QThreadPool8tryStartESt8functionIFvvEE")
    std::function<void()> wrapped = acquiring(f);
    return next(pool, &wrapped);
}

// QBasicMutex's contended paths: the uncontended ones are inline and instrumented.
extern "C" void cx_lockInternal(void* m) CX_MANGLED("_ZN11QBasicMutex12lockInternalEv");
extern "C" void cx_lockInternal(void* m) {
    CX_REAL(void (*)(void*), "_ZN11QBasicMutex12lockInternalEv")
    next(m);
    __tsan_acquire(m);
}
extern "C" bool cx_lockInternalTimed(void* m, int ms) CX_MANGLED("_ZN11QBasicMutex12lockInternalEi");
extern "C" bool cx_lockInternalTimed(void* m, int ms) {
    CX_REAL(bool (*)(void*, int), "_ZN11QBasicMutex12lockInternalEi")
    const bool locked = next(m, ms);
    if (locked) __tsan_acquire(m);
    return locked;
}
extern "C" void cx_unlockInternal(void* m) CX_MANGLED("_ZN11QBasicMutex14unlockInternalEv");
extern "C" void cx_unlockInternal(void* m) {
    CX_REAL(void (*)(void*), "_ZN11QBasicMutex14unlockInternalEv")
    __tsan_release(m);
    next(m);
}
