#include "support/FrameClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QTcpSocket>
#include <cerrno>
#include <cstring>

#include "common/MessageTypes.h"

namespace cx::test {
namespace {

// Receives one descriptor sent with SCM_RIGHTS; -1 on failure.
int receiveFd(int channel) {
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do n = ::recvmsg(channel, &msg, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
            return fd;
        }
    }
    return -1;
}

}  // namespace

FrameClient::FrameClient(QTcpSocket* socket) : socket_(socket) {}

FrameClient::~FrameClient() {
    socket_->abort();
    delete socket_;
}

std::unique_ptr<FrameClient> FrameClient::connectTo(quint16 port, QString* error) {
    auto* s = new QTcpSocket();
    s->connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    if (!s->waitForConnected(5000)) {
        if (error) *error = s->errorString();
        delete s;
        return nullptr;
    }
    return std::unique_ptr<FrameClient>(new FrameClient(s));
}

std::unique_ptr<FrameClient> FrameClient::connectAs(quint16 port, uid_t uid, gid_t gid, QString* error) {
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
        if (error) *error = QString::fromLocal8Bit(strerror(errno));
        return nullptr;
    }
    // Everything the child needs is prepared before fork: after it, only
    // system calls run there.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char byte = 'x';
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));

    const pid_t pid = ::fork();
    if (pid < 0) {
        if (error) *error = QString::fromLocal8Bit(strerror(errno));
        ::close(channel[0]);
        ::close(channel[1]);
        return nullptr;
    }
    if (pid == 0) {
        ::close(channel[0]);
        // Raw calls: the child of a threaded process must not take libc locks.
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setgid, gid) != 0 ||
            ::syscall(SYS_setuid, uid) != 0)
            ::_exit(2);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) ::_exit(3);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
        if (::sendmsg(channel[1], &msg, 0) != 1) ::_exit(5);
        ::_exit(0);
    }
    ::close(channel[1]);
    const int fd = receiveFd(channel[0]);
    ::close(channel[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (fd < 0) {
        if (error)
            *error = QStringLiteral("the helper running as uid %1 could not connect (status %2)")
                         .arg(uid)
                         .arg(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        return nullptr;
    }
    auto* s = new QTcpSocket();
    if (!s->setSocketDescriptor(fd, QAbstractSocket::ConnectedState)) {
        if (error) *error = s->errorString();
        ::close(fd);
        delete s;
        return nullptr;
    }
    return std::unique_ptr<FrameClient>(new FrameClient(s));
}

bool FrameClient::sendRaw(const QByteArray& bytes) {
    if (socket_->state() != QAbstractSocket::ConnectedState) return false;
    if (socket_->write(bytes) != bytes.size()) return false;
    while (socket_->bytesToWrite() > 0)
        if (!socket_->waitForBytesWritten(5000)) return false;
    return true;
}

bool FrameClient::send(const QJsonObject& message) { return sendRaw(encodeFrame(message)); }

bool FrameClient::send(const QString& type, const QJsonValue& data) {
    return send(QJsonObject{{msg::key::type, type}, {msg::key::data, data}});
}

bool FrameClient::identify(Role role, const QString& profile, const QString& user) {
    return send(role == Role::Application ? msg::name::PingMessage : msg::name::PingFromMonitor,
                QJsonObject{{msg::key::caldrixUserName, user}, {msg::key::profileName, profile}});
}

void FrameClient::readAvailable() {
    const QByteArray bytes = socket_->readAll();
    if (bytes.isEmpty()) return;
    decoder_.feed(bytes);
    while (auto body = decoder_.next()) {
        Frame f;
        f.body = *body;
        if (auto m = parseMessage(*body)) {
            f.type = m->type;
            f.data = m->data;
            f.object = m->object;
        }
        frames_.append(f);
        taken_.append(false);
    }
}

bool FrameClient::wait(int timeoutMs, const std::function<bool()>& done) {
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        readAvailable();
        if (done()) return true;
        if (deadline.hasExpired()) return false;
        // Also serves a daemon that runs inside this process (controller tests).
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (socket_->state() == QAbstractSocket::ConnectedState) socket_->waitForReadyRead(5);
        else if (socket_->bytesAvailable() == 0) {
            readAvailable();
            return done();
        }
    }
}

std::optional<FrameClient::Frame> FrameClient::waitFor(const QString& type, int timeoutMs) {
    qsizetype found = -1;
    wait(timeoutMs, [&] {
        for (qsizetype i = 0; i < frames_.size(); ++i)
            if (!taken_[i] && frames_[i].type == type) {
                found = i;
                return true;
            }
        return false;
    });
    if (found < 0) return std::nullopt;
    taken_[found] = true;
    return frames_[found];
}

bool FrameClient::waitForCount(int count, int timeoutMs) {
    return wait(timeoutMs, [&] { return frames_.size() >= count; });
}

void FrameClient::pump(int ms) {
    wait(ms, [] { return false; });
}

bool FrameClient::waitForDisconnected(int timeoutMs) {
    return wait(timeoutMs, [&] { return socket_->state() == QAbstractSocket::UnconnectedState; });
}

bool FrameClient::isConnected() const { return socket_->state() == QAbstractSocket::ConnectedState; }

QList<FrameClient::Frame> FrameClient::framesOfType(const QString& type) const {
    QList<Frame> out;
    for (const auto& f : frames_)
        if (f.type == type) out.append(f);
    return out;
}

quint16 FrameClient::localPort() const { return socket_->localPort(); }

}  // namespace cx::test
