// Linked into every program of a ThreadSanitizer build (CALDRIX_TSAN).
//
// Qt from the distribution is not instrumented: when one thread hands work to
// another through Qt (a posted or queued call, a queued signal, a single-shot
// timer, the thread pool, a contended QMutex, a finished thread) the hand-off
// happens inside libQt6Core, out of ThreadSanitizer's sight, and every access
// of the handed data is then reported as a race. These wrappers take the entry
// points our code calls (through the PLT, so a definition in the program wins)
// and tell ThreadSanitizer about the hand-off: a release before Qt queues the
// work, an acquire before the receiving thread runs it.
//
// The queue hand-offs share one synchronisation object, so a delivered event
// is ordered after every earlier post: this can hide a race between a poster
// and a handler (never report one that is not there). The same holds for the
// end of a thread or pooled task (gDone) and the wait that sees it.
//
// Further hand-offs live entirely inside Qt; the program's definitions below
// (free, operator new/delete, pthread_cond_*, eventfd, close, clone, mktime)
// are also what libQt6*'s own calls into the C and C++ libraries reach, and
// each acts only when called from a Qt library (or, for the time functions,
// models the C library's own lock). Besides those explained where they are:
// - Implicitly shared data (QString, QVariant, ...): Qt drops the last
//   reference with its own atomics and frees the block. Our code's release of
//   the count is seen, Qt's acquire is not, so the free looked like a race
//   with our last use. A free() called from Qt first acquires the block's
//   first word, where the reference count lives: only an atomic release there
//   orders anything, plain accesses stay checked. A block Qt allocated on one
//   of its threads and frees on another (a queued argument, a timer thread's
//   text) was never seen by our code at all: its allocation counts as a write
//   that nothing visible orders before the free, so the free itself runs
//   unchecked. Our own accesses to such blocks are still checked.
// - QThread::wait() and QThreadPool::waitForDone() learn of the end under Qt's
//   own mutex, then a QWaitCondition wakes them: a broadcast or signal from Qt
//   releases gDone, and a wait that saw the end acquires it.
// - QProcess starts its child through clone() with CLONE_VM | CLONE_VFORK: the
//   child borrows the parent's memory and thread-local storage, so the
//   sanitizer's fork bookkeeping done in the child lands on the parent
//   thread's state and leaves that thread ignoring every lock for the rest of
//   the run (its later locks are then missing from every report). clone()
//   below drops CLONE_VM: the child gets its own copy, as after fork(), and the
//   parent still waits until it has exec'd (CLONE_VFORK kept). Qt's child only
//   talks back through a pipe, so nothing depends on the shared memory.
//
// And one setting: Qt's GLib event dispatcher synchronises through GLib's
// futex-based locks and wake-up descriptors, which ThreadSanitizer does not
// see; QT_NO_GLIB=1 (unless set) makes every thread use Qt's own dispatcher,
// whose hand-offs the wrappers here cover. Only the TSan build does this.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QRunnable>
#include <QThreadPool>
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <time.h>

#include <cstdarg>
#include <cstring>
#include <functional>

extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
// The sanitizer's own entry points behind free() and the condition variables.
extern "C" void __interceptor_free(void* p);
extern "C" int __interceptor_pthread_cond_broadcast(pthread_cond_t* c);
extern "C" int __interceptor_pthread_cond_signal(pthread_cond_t* c);
extern "C" int __interceptor_pthread_mutex_destroy(pthread_mutex_t* m);
extern "C" int __interceptor_pthread_cond_destroy(pthread_cond_t* c);

namespace {

char gQueue;
char gDone;
char gWake;
char gTypes;  // Qt's type registry (names), kept under Qt's own lock
thread_local int tQueueing;  // inside a Qt call that queues work (activate, invokeMethod, ...)
char gTimeZone;

// Code ranges of the Qt libraries loaded with the program (filled before main,
// read only afterwards).
struct Range {
    uintptr_t from, to;
};
Range gQt[16];
int gQtCount;
Range gPostedDelete[5];  // where Qt deletes a posted event

__attribute__((no_sanitize("thread"))) bool calledFromQt(const void* ret) {
    const auto a = reinterpret_cast<uintptr_t>(ret);
    for (int i = 0; i < gQtCount; ++i)
        if (a >= gQt[i].from && a < gQt[i].to) return true;
    return false;
}

__attribute__((no_sanitize("thread"))) bool in(const Range* r, int n, const void* ret) {
    const auto a = reinterpret_cast<uintptr_t>(ret);
    for (int i = 0; i < n; ++i)
        if (a >= r[i].from && a < r[i].to) return true;
    return false;
}

Range functionRange(const char* name) {
    void* f = dlsym(RTLD_DEFAULT, name);
    Dl_info info;
    void* entry = nullptr;
    if (!f || !dladdr1(f, &info, &entry, RTLD_DL_SYMENT) || !entry) return {0, 0};
    const auto* sym = static_cast<const ElfW(Sym)*>(entry);
    return {reinterpret_cast<uintptr_t>(f), reinterpret_cast<uintptr_t>(f) + sym->st_size};
}

int collectQt(dl_phdr_info* info, size_t, void*) {
    const char* slash = info->dlpi_name ? std::strrchr(info->dlpi_name, '/') : nullptr;
    if (!slash || std::strncmp(slash + 1, "libQt6", 6) != 0) return 0;
    for (int i = 0; i < info->dlpi_phnum && gQtCount < 16; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X))
            gQt[gQtCount++] = {info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz};
    }
    return 0;
}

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
    Register() {
        ::setenv("QT_NO_GLIB", "1", 0);
        dl_iterate_phdr(collectQt, nullptr);
        gPostedDelete[0] = functionRange("_ZN23QCoreApplicationPrivate16sendPostedEventsEP7QObjectiP11QThreadData");
        gPostedDelete[1] = functionRange("_ZN6QEventD0Ev");
        gPostedDelete[2] = functionRange("_ZN14QMetaCallEventD0Ev");
        gPostedDelete[3] = functionRange("_ZN22QAbstractMetaCallEventD0Ev");
        gPostedDelete[4] = functionRange("_ZN16QCoreApplication18removePostedEventsEP7QObjecti");
        QInternal::registerCallback(QInternal::EventNotifyCallback, onEventDelivery);
    }
} gRegister;

// Wraps a queued call's slot object. Qt keeps it alive through its own
// (unseen) reference count, and the thread that posted the call may drop the
// last reference, destroying the captured values, after the receiving thread
// ran it: the end of the call is published, and destroying takes it in.
class HandOffSlot : public QtPrivate::QSlotObjectBase {
public:
    explicit HandOffSlot(QtPrivate::QSlotObjectBase* inner) : QSlotObjectBase(&impl), inner_(inner) {}

private:
    static void impl(int which, QSlotObjectBase* self, QObject* receiver, void** args, bool* ret) {
        auto* me = static_cast<HandOffSlot*>(self);
        switch (which) {
        case Call:
            __tsan_acquire(&gQueue);
            me->inner_->call(receiver, args);
            __tsan_release(&gQueue);
            break;
        case Compare:
            *ret = me->inner_->compare(args);
            break;
        case Destroy:
            __tsan_acquire(&gQueue);
            me->inner_->destroyIfLastRef();
            delete me;
            break;
        }
    }
    QtPrivate::QSlotObjectBase* inner_;
};

// Wraps a runnable handed to a pool (Qt Network's host look-ups, for one):
// it runs after what was done before the hand-off, and its end is published
// for waitForDone(). Owns the runnable when the pool would have.
class HandOffRunnable : public QRunnable {
public:
    explicit HandOffRunnable(QRunnable* inner) : inner_(inner), ownsInner_(inner->autoDelete()) {}
    ~HandOffRunnable() override {
        // The pool deletes it once Qt is done with it on every thread.
        __tsan_acquire(&gQueue);
        if (ownsInner_) delete inner_;
    }
    void disown() { ownsInner_ = false; }
    void run() override {
        __tsan_acquire(&gQueue);
        inner_->run();
        __tsan_release(&gDone);
    }

private:
    QRunnable* inner_;
    bool ownsInner_;
};

std::function<void()> acquiring(std::function<void()>* f) {
    __tsan_release(&gQueue);
    return [g = std::move(*f)] {
        __tsan_acquire(&gQueue);
        if (g) g();
        __tsan_release(&gDone);  // for QThreadPool::waitForDone
    };
}

}  // namespace

struct Queueing {
    Queueing() { ++tQueueing; }
    ~Queueing() { --tQueueing; }
};

#define CX_MANGLED(name) __asm__(name)

// Reached before the sanitizer has started, so not instrumented themselves.
#define CX_EARLY __attribute__((no_sanitize("thread")))

extern "C" CX_EARLY void free(void* p) {
    if (p && calledFromQt(__builtin_return_address(0))) {
        __tsan_acquire(p);
        __tsan_ignore_thread_begin();
        __interceptor_free(p);
        __tsan_ignore_thread_end();
        return;
    }
    __interceptor_free(p);
}

// Released after the wake: QWaitCondition wakes under its own lock, so no
// waiter gets on before this, and the wake itself is then ordered before
// what the waiter does next (destroying the condition, for one).
extern "C" CX_EARLY int pthread_cond_broadcast(pthread_cond_t* c) {
    const int r = __interceptor_pthread_cond_broadcast(c);
    if (calledFromQt(__builtin_return_address(0))) __tsan_release(&gDone);
    return r;
}

extern "C" CX_EARLY int pthread_cond_signal(pthread_cond_t* c) {
    const int r = __interceptor_pthread_cond_signal(c);
    if (calledFromQt(__builtin_return_address(0))) __tsan_release(&gDone);
    return r;
}

// A posted event is deleted by the thread that received it, after delivery,
// or unread when its receiver went away. Qt posts some events itself (a
// queued signal inside Qt, a network reply), past our postEvent(); their
// deletion takes in every post before it.
using DeleteFn = void (*)(void*);
using SizedDeleteFn = void (*)(void*, std::size_t);
static CX_EARLY DeleteFn nextDelete() {
    static DeleteFn f;  // written once with the same value; no guard, it runs early
    if (!f) f = reinterpret_cast<DeleteFn>(dlsym(RTLD_NEXT, "_ZdlPv"));
    return f;
}
static CX_EARLY SizedDeleteFn nextSizedDelete() {
    static SizedDeleteFn f;
    if (!f) f = reinterpret_cast<SizedDeleteFn>(dlsym(RTLD_NEXT, "_ZdlPvm"));
    return f;
}
CX_EARLY void operator delete(void* p) noexcept {
    if (p && in(gPostedDelete, 5, __builtin_return_address(0))) __tsan_acquire(&gQueue);
    nextDelete()(p);
}
CX_EARLY void operator delete(void* p, std::size_t n) noexcept {
    if (p && in(gPostedDelete, 5, __builtin_return_address(0))) __tsan_acquire(&gQueue);
    nextSizedDelete()(p, n);
}

// A queued call's event (and its arguments) is allocated and posted inside
// Qt (activate(), invokeMethodImpl(), singleShotImpl()), past the release
// before the call: what Qt allocates there is published as soon as it
// exists, so the receiver's reading and deleting it are ordered after.
using NewFn = void* (*)(std::size_t);
static CX_EARLY NewFn nextNew() {
    static NewFn f;
    if (!f) f = reinterpret_cast<NewFn>(dlsym(RTLD_NEXT, "_Znwm"));
    return f;
}
static CX_EARLY NewFn nextNewArray() {
    static NewFn f;
    if (!f) f = reinterpret_cast<NewFn>(dlsym(RTLD_NEXT, "_Znam"));
    return f;
}
CX_EARLY void* operator new(std::size_t n) {
    void* p = nextNew()(n);
    if (tQueueing && calledFromQt(__builtin_return_address(0))) __tsan_release(&gQueue);
    return p;
}
// (a queued connection's argument types, for one)
CX_EARLY void* operator new[](std::size_t n) {
    void* p = nextNewArray()(n);
    if (tQueueing && calledFromQt(__builtin_return_address(0))) __tsan_release(&gQueue);
    return p;
}

// A QWaitCondition is destroyed once its last waker is done with it (Qt
// learns that under its own locks, a finished thread's condition in
// QThreadPool::waitForDone() for one): the destruction is ordered after
// the wakes and after the last unlock of its lock, as it is in the program.
extern "C" CX_EARLY int pthread_cond_destroy(pthread_cond_t* c) {
    if (calledFromQt(__builtin_return_address(0))) __tsan_acquire(&gDone);
    return __interceptor_pthread_cond_destroy(c);
}
extern "C" CX_EARLY int pthread_mutex_destroy(pthread_mutex_t* m) {
    if (calledFromQt(__builtin_return_address(0))) __tsan_acquire(m);
    return __interceptor_pthread_mutex_destroy(m);
}

// A thread's event dispatcher makes its wake-up descriptor on that thread;
// other threads reach the dispatcher through Qt's own atomics and write to
// it. The making is ordered before every later wake-up, and every wake-up
// before Qt closes a descriptor.
extern "C" int eventfd(unsigned int count, int flags) {
    CX_REAL(int (*)(unsigned int, int), "eventfd")
    const int fd = next(count, flags);
    if (fd >= 0 && calledFromQt(__builtin_return_address(0))) __tsan_release(&gWake);
    return fd;
}
extern "C" int eventfd_write(int fd, eventfd_t value) {
    CX_REAL(int (*)(int, eventfd_t), "eventfd_write")
    const bool qt = calledFromQt(__builtin_return_address(0));
    if (qt) __tsan_acquire(&gWake);
    const int r = next(fd, value);
    if (qt) __tsan_release(&gWake);
    return r;
}
// ... and the dispatcher closes it once no thread can wake it any more.
extern "C" int __interceptor_close(int fd);
extern "C" CX_EARLY int close(int fd) {
    if (calledFromQt(__builtin_return_address(0))) __tsan_acquire(&gWake);
    return __interceptor_close(fd);
}

// The C library keeps its time-zone state (the TZ text it last read, among
// others) under a lock of its own that the sanitizer does not see; Qt's
// QDateTime and our own code reach it from several threads.
extern "C" time_t mktime(struct tm* t) {
    CX_REAL(time_t (*)(struct tm*), "mktime")
    __tsan_acquire(&gTimeZone);
    const time_t r = next(t);
    __tsan_release(&gTimeZone);
    return r;
}
extern "C" struct tm* localtime_r(const time_t* t, struct tm* out) {
    CX_REAL(struct tm* (*)(const time_t*, struct tm*), "localtime_r")
    __tsan_acquire(&gTimeZone);
    struct tm* r = next(t, out);
    __tsan_release(&gTimeZone);
    return r;
}
extern "C" void tzset() {
    CX_REAL(void (*)(), "tzset")
    __tsan_acquire(&gTimeZone);
    next();
    __tsan_release(&gTimeZone);
}

extern "C" int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) {
    CX_REAL(int (*)(int (*)(void*), void*, int, void*, ...), "clone")
    va_list ap;
    va_start(ap, arg);
    void* parentTid = va_arg(ap, void*);
    void* tls = va_arg(ap, void*);
    void* childTid = va_arg(ap, void*);
    va_end(ap);
    if ((flags & CLONE_VM) && (flags & CLONE_VFORK)) flags &= ~CLONE_VM;
    return next(fn, stack, flags, arg, parentTid, tls, childTid);
}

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
    auto* wrapped = s ? new HandOffSlot(static_cast<QtPrivate::QSlotObjectBase*>(s)) : nullptr;
    __tsan_release(&gQueue);
    Queueing queueing;
    return next(o, wrapped, t, r);
}


// static void QMetaObject::activate(QObject*, const QMetaObject*, int, void**) and its two forms
extern "C" void cx_activate1(void* o, const void* m, int i, void** a) CX_MANGLED("_ZN11QMetaObject8activateEP7QObjectPKS_iPPv");
extern "C" void cx_activate1(void* o, const void* m, int i, void** a) {
    CX_REAL(void (*)(void*, const void*, int, void**), "_ZN11QMetaObject8activateEP7QObjectPKS_iPPv")
    __tsan_release(&gQueue);
    __tsan_acquire(&gTypes);  // a queued argument's type may be looked up by name
    Queueing queueing;
    next(o, m, i, a);
}
extern "C" void cx_activate2(void* o, int i, void** a) CX_MANGLED("_ZN11QMetaObject8activateEP7QObjectiPPv");
extern "C" void cx_activate2(void* o, int i, void** a) {
    CX_REAL(void (*)(void*, int, void**), "_ZN11QMetaObject8activateEP7QObjectiPPv")
    __tsan_release(&gQueue);
    __tsan_acquire(&gTypes);  // a queued argument's type may be looked up by name
    Queueing queueing;
    next(o, i, a);
}
extern "C" void cx_activate3(void* o, int j, int i, void** a) CX_MANGLED("_ZN11QMetaObject8activateEP7QObjectiiPPv");
extern "C" void cx_activate3(void* o, int j, int i, void** a) {
    CX_REAL(void (*)(void*, int, int, void**), "_ZN11QMetaObject8activateEP7QObjectiiPPv")
    __tsan_release(&gQueue);
    __tsan_acquire(&gTypes);  // a queued argument's type may be looked up by name
    Queueing queueing;
    next(o, j, i, a);
}

// static void QTimer::singleShotImpl(int, Qt::TimerType, const QObject*, QSlotObjectBase*)
extern "C" void cx_singleShotImpl(int ms, int type, const void* o, void* s)
    CX_MANGLED("_ZN6QTimer14singleShotImplEiN2Qt9TimerTypeEPK7QObjectPN9QtPrivate15QSlotObjectBaseE");
extern "C" void cx_singleShotImpl(int ms, int type, const void* o, void* s) {
    CX_REAL(void (*)(int, int, const void*, void*),
            "_ZN6QTimer14singleShotImplEiN2Qt9TimerTypeEPK7QObjectPN9QtPrivate15QSlotObjectBaseE")
    auto* wrapped = s ? new HandOffSlot(static_cast<QtPrivate::QSlotObjectBase*>(s)) : nullptr;
    __tsan_release(&gQueue);
    Queueing queueing;
    next(ms, type, o, wrapped);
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

// bool QThread::wait(QDeadlineTimer): true once the thread has finished.
extern "C" bool cx_threadWait(void* t, QDeadlineTimer d) CX_MANGLED("_ZN7QThread4waitE14QDeadlineTimer");
extern "C" bool cx_threadWait(void* t, QDeadlineTimer d) {
    CX_REAL(bool (*)(void*, QDeadlineTimer), "_ZN7QThread4waitE14QDeadlineTimer")
    const bool done = next(t, d);
    if (done) __tsan_acquire(&gDone);
    return done;
}

// bool QThreadPool::waitForDone(int): true once every task has run.
extern "C" bool cx_poolWaitForDone(void* pool, int ms) CX_MANGLED("_ZN11QThreadPool11waitForDoneEi");
extern "C" bool cx_poolWaitForDone(void* pool, int ms) {
    CX_REAL(bool (*)(void*, int), "_ZN11QThreadPool11waitForDoneEi")
    const bool done = next(pool, ms);
    if (done) __tsan_acquire(&gDone);
    return done;
}

// void QThreadPool::start(QRunnable*, int) and bool tryStart(QRunnable*)
extern "C" void cx_poolStartRunnable(void* pool, QRunnable* r, int p) CX_MANGLED("_ZN11QThreadPool5startEP9QRunnablei");
extern "C" void cx_poolStartRunnable(void* pool, QRunnable* r, int p) {
    CX_REAL(void (*)(void*, QRunnable*, int), "_ZN11QThreadPool5startEP9QRunnablei")
    QRunnable* wrapped = r ? new HandOffRunnable(r) : nullptr;
    __tsan_release(&gQueue);
    next(pool, wrapped, p);
}
extern "C" bool cx_poolTryStartRunnable(void* pool, QRunnable* r) CX_MANGLED("_ZN11QThreadPool8tryStartEP9QRunnable");
extern "C" bool cx_poolTryStartRunnable(void* pool, QRunnable* r) {
    CX_REAL(bool (*)(void*, QRunnable*), "_ZN11QThreadPool8tryStartEP9QRunnable")
    if (!r) return next(pool, r);
    auto* wrapped = new HandOffRunnable(r);
    __tsan_release(&gQueue);
    if (next(pool, wrapped)) return true;
    // Not taken: the caller keeps its runnable.
    wrapped->disown();
    delete wrapped;
    return false;
}

// static bool QMetaObject::invokeMethod(QObject*, const char*, Qt::ConnectionType, QGenericReturnArgument,
// QGenericArgument x 10): by name, as Qt Network calls its worker thread.
#define CX_INVOKE_BY_NAME "_ZN11QMetaObject12invokeMethodEP7QObjectPKcN2Qt14ConnectionTypeE22QGenericReturnArgument16QGenericArgumentS7_S7_S7_S7_S7_S7_S7_S7_S7_"
extern "C" bool cx_invokeByName(QObject* o, const char* m, Qt::ConnectionType t, QGenericReturnArgument r,
                                QGenericArgument a0, QGenericArgument a1, QGenericArgument a2, QGenericArgument a3,
                                QGenericArgument a4, QGenericArgument a5, QGenericArgument a6, QGenericArgument a7,
                                QGenericArgument a8, QGenericArgument a9) CX_MANGLED(CX_INVOKE_BY_NAME);
extern "C" bool cx_invokeByName(QObject* o, const char* m, Qt::ConnectionType t, QGenericReturnArgument r,
                                QGenericArgument a0, QGenericArgument a1, QGenericArgument a2, QGenericArgument a3,
                                QGenericArgument a4, QGenericArgument a5, QGenericArgument a6, QGenericArgument a7,
                                QGenericArgument a8, QGenericArgument a9) {
    CX_REAL(bool (*)(QObject*, const char*, Qt::ConnectionType, QGenericReturnArgument, QGenericArgument,
                     QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument,
                     QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument),
            CX_INVOKE_BY_NAME)
    __tsan_release(&gQueue);
    __tsan_acquire(&gTypes);
    Queueing queueing;
    return next(o, m, t, r, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9);
}

// static void QMetaType::registerNormalizedTypedef(const QByteArray&, QMetaType): a type name
// registered (our headers do it on a type's first use) is seen by a later look-up by name on
// another thread, which Qt orders with its own lock.
extern "C" void cx_registerTypedef(const QByteArray& name, QMetaType type)
    CX_MANGLED("_ZN9QMetaType25registerNormalizedTypedefERK10QByteArrayS_");
extern "C" void cx_registerTypedef(const QByteArray& name, QMetaType type) {
    CX_REAL(void (*)(const QByteArray&, QMetaType), "_ZN9QMetaType25registerNormalizedTypedefERK10QByteArrayS_")
    next(name, type);
    __tsan_release(&gTypes);
}
