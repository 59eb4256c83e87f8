#include "simulated_slave.h"

#include "port_names.h"
#include "rtu_preview.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <modbus/modbus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// libmodbus's server side: its context and the registers it serves.
struct SimulatedSlave::Server {
    Server() = default;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server() {
        if (ctx) {
            // The descriptor is the pseudo-terminal's; libmodbus's close would
            // restore settings it never saved.
            modbus_set_socket(ctx, -1);
            modbus_free(ctx);
        }
        if (mapping)
            modbus_mapping_free(mapping);
    }

    modbus_t* ctx = nullptr;
    modbus_mapping_t* mapping = nullptr;
};

namespace {

QString system_error(const char* what) {
    return QStringLiteral("%1: %2").arg(QLatin1String(what),
                                        QString::fromLocal8Bit(strerror(errno)));
}

void fail(QString* error, const QString& text) {
    if (error)
        *error = text;
}

QString in_use(const QString& com_name, const QString& link) {
    const QString target = QFileInfo(link).symLinkTarget();
    return target.isEmpty() ? QStringLiteral("%1 is in use").arg(com_name)
                            : QStringLiteral("%1 is in use: it leads to %2").arg(com_name, target);
}

} // namespace

SimulatedSlave::SimulatedSlave(int slave_id, bool dynamic)
    : slave_id_(slave_id), dynamic_(dynamic) {}

SimulatedSlave::~SimulatedSlave() {
    stop();
}

bool SimulatedSlave::start(QString* error) {
    // The terminal end stays open here, so that the pair lives on between
    // masters.
    if (!pty_.open(error)) {
        stop();
        return false;
    }

    if (pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        fail(error, system_error("cannot create a pipe"));
        stop();
        return false;
    }

    server_ = std::make_unique<Server>();
    server_->ctx = modbus_new_rtu(pty_.device_path().toLocal8Bit().constData(), 19200, 'N', 8, 2);
    server_->mapping = modbus_mapping_new(0, 0, 65536, 0);
    if (!server_->ctx || !server_->mapping) {
        fail(error,
             QStringLiteral("libmodbus: %1").arg(QString::fromLocal8Bit(modbus_strerror(errno))));
        stop();
        return false;
    }
    for (int i = 0; i < 65536; ++i)
        server_->mapping->tab_registers[i] = static_cast<uint16_t>(i);
    modbus_set_slave(server_->ctx, slave_id_);
    // Serve on the pseudo-terminal's master end directly: libmodbus would
    // otherwise open a device by name, and the master end has none.
    modbus_set_socket(server_->ctx, pty_.master_fd());
    started_ = std::chrono::steady_clock::now();
    thread_ = std::thread([this] { serve(); });
    if (line_settings_) {
        line_ = std::make_unique<SerialLine>();
        line_->set_recording(recording_);
        if (!line_->start(pty_.device_path(), *line_settings_, error)) {
            stop();
            return false;
        }
    }
    return true;
}

void SimulatedSlave::set_recording(bool on) {
    recording_ = on;
    if (line_)
        line_->set_recording(on);
}

void SimulatedSlave::set_line(const LineSettings& settings) {
    line_settings_ = settings;
}

QString SimulatedSlave::device_path() const {
    return line_ ? line_->master_device() : pty_.device_path();
}

void SimulatedSlave::stop() {
    const QString served = device_path();
    if (line_)
        line_->stop();
    if (thread_.joinable()) {
        const char byte = 'q';
        (void)!::write(stop_pipe_[1], &byte, 1);
        thread_.join();
    }
    if (!link_path_.isEmpty()) {
        // Only while the name is still this slave's: another may have taken
        // it over since.
        if (QFile::symLinkTarget(link_path_) == served)
            QFile::remove(link_path_);
        release_name(link_path_);
        link_path_.clear();
    }
    server_.reset();
    line_.reset();
    pty_.close();
    for (int* fd : {&stop_pipe_[0], &stop_pipe_[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

bool SimulatedSlave::link_as(const QString& com_name, QString* error) {
    const QString directory = port_link_directory();
    if (directory.isEmpty()) {
        fail(error, QStringLiteral("XDG_RUNTIME_DIR is not set: there is no directory for COM "
                                   "links"));
        return false;
    }
    if (!QDir().mkpath(directory)) {
        fail(error, QStringLiteral("cannot create %1").arg(directory));
        return false;
    }
    QFile::setPermissions(directory, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString link = QDir(directory).filePath(com_name);
    const QByteArray link_bytes = QFile::encodeName(link);
    // The lock first, the link after: the link of a slave that serves never
    // goes without its lock held, so the program never takes it for one left
    // behind.
    QByteArray recorded;
    if (!take_name(com_name, link, &recorded, error))
        return false;
    // The link as a slave now gone made it may be replaced; any other link
    // that leads to a live device is someone's port.
    const QFileInfo existing(link);
    if (existing.isSymLink() && existing.exists() && port_link_target(link) != recorded) {
        fail(error, in_use(com_name, link));
        release_name(link);
        return false;
    }
    const QByteArray device = QFile::encodeName(device_path());
    ::unlink(link_bytes.constData());
    if (::ftruncate(lock_fd_, 0) != 0 ||
        ::pwrite(lock_fd_, device.constData(), std::size_t(device.size()), 0) != device.size() ||
        ::symlink(device.constData(), link_bytes.constData()) != 0) {
        fail(error, system_error("cannot create the port link"));
        release_name(link);
        return false;
    }
    // The program passes over a link in a directory that others can change
    // (and has no link for a name that is no COM name): served there, the
    // name would open another device, and this slave would hear nothing.
    const QString opened = device_for_port(com_name);
    if (opened != link) {
        ::unlink(link_bytes.constData());
        release_name(link);
        fail(error, QStringLiteral("the program would open %1 for %2, not %3; COM links count "
                                   "only in a directory that nobody else can change")
                        .arg(opened, com_name, link));
        return false;
    }
    link_path_ = link;
    return true;
}

bool SimulatedSlave::take_name(const QString& com_name, const QString& link, QByteArray* recorded,
                               QString* error) {
    const QByteArray path = QFile::encodeName(port_link_lock(link));
    for (;;) {
        const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            fail(error, system_error("cannot create the port link's lock"));
            return false;
        }
        // Held by its open file description, the lock goes with this
        // process however it ends: no stale lock can keep a name taken.
        struct flock whole = {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        if (::fcntl(fd, F_OFD_SETLK, &whole) != 0) {
            fail(error, errno == EAGAIN || errno == EACCES
                            ? in_use(com_name, link)
                            : system_error("cannot lock the port link"));
            ::close(fd);
            return false;
        }
        // A slave that stopped meanwhile removed the file it locked: a lock
        // on that one would guard nothing, so take the name's file anew.
        struct stat locked = {};
        struct stat named = {};
        if (::fstat(fd, &locked) == 0 && ::stat(path.constData(), &named) == 0 &&
            locked.st_dev == named.st_dev && locked.st_ino == named.st_ino) {
            char text[4096];
            const ssize_t length = ::pread(fd, text, sizeof text, 0);
            *recorded = QByteArray(text, int(std::max<ssize_t>(length, 0)));
            lock_fd_ = fd;
            return true;
        }
        ::close(fd);
    }
}

void SimulatedSlave::release_name(const QString& link) {
    ::unlink(QFile::encodeName(port_link_lock(link)).constData());
    ::close(lock_fd_);
    lock_fd_ = -1;
}

void SimulatedSlave::set_register(int address, std::uint16_t value) {
    std::lock_guard<std::mutex> lock(mapping_mutex_);
    server_->mapping->tab_registers[address & 0xFFFF] = value;
}

std::uint16_t SimulatedSlave::register_value(int address) const {
    std::lock_guard<std::mutex> lock(mapping_mutex_);
    return server_->mapping->tab_registers[address & 0xFFFF];
}

bool SimulatedSlave::wait_or_stop(int milliseconds) {
    pollfd fd{stop_pipe_[0], POLLIN, 0};
    return ::poll(&fd, 1, milliseconds) == 0;
}

void SimulatedSlave::serve() {
    std::vector<std::uint8_t> query(MODBUS_RTU_MAX_ADU_LENGTH);
    for (;;) {
        pollfd fds[2] = {{stop_pipe_[0], POLLIN, 0}, {pty_.master_fd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[0].revents)
            return;
        if (!(fds[1].revents & POLLIN))
            continue;
        const int length = modbus_receive(server_->ctx, query.data());
        if (length > 0)
            handle(query.data(), length);
        else if (length < 0)
            modbus_flush(server_->ctx); // a broken request: drop what is left of it
    }
}

std::vector<std::uint8_t> SimulatedSlave::normal_reply(const std::uint8_t* query, int length) {
    std::vector<std::uint8_t> frame{query[0], query[1]};
    const int address = (query[2] << 8) | query[3];
    const int second = (query[4] << 8) | query[5];
    std::lock_guard<std::mutex> lock(mapping_mutex_);
    if (query[1] == MODBUS_FC_READ_HOLDING_REGISTERS) {
        frame.push_back(static_cast<std::uint8_t>(2 * second));
        for (int i = 0; i < second; ++i) {
            const std::uint16_t v = server_->mapping->tab_registers[(address + i) & 0xFFFF];
            frame.push_back(static_cast<std::uint8_t>(v >> 8));
            frame.push_back(static_cast<std::uint8_t>(v & 0xFF));
        }
    } else {
        if (query[1] == MODBUS_FC_WRITE_SINGLE_REGISTER)
            server_->mapping->tab_registers[address] = static_cast<std::uint16_t>(second);
        frame.assign(query, query + length - 2);
    }
    return frame;
}

void SimulatedSlave::send_raw(const std::vector<std::uint8_t>& frame, int gap_us) {
    if (gap_us <= 0) {
        (void)!::write(pty_.master_fd(), frame.data(), frame.size());
        return;
    }
    for (const std::uint8_t byte : frame) {
        (void)!::write(pty_.master_fd(), &byte, 1);
        std::this_thread::sleep_for(std::chrono::microseconds(gap_us));
    }
}

bool SimulatedSlave::wait_answer_delay() {
    return answer_delay_ms_ <= 0 || wait_or_stop(answer_delay_ms_);
}

void SimulatedSlave::reply(const std::uint8_t* query, int length) {
    std::lock_guard<std::mutex> lock(mapping_mutex_);
    modbus_reply(server_->ctx, query, length, server_->mapping);
}

void SimulatedSlave::reply_exception(const std::uint8_t* query, int code) {
    modbus_reply_exception(server_->ctx, query, unsigned(code));
}

std::vector<std::int64_t> SimulatedSlave::request_times() const {
    std::lock_guard<std::mutex> lock(times_mutex_);
    return request_times_;
}

void SimulatedSlave::handle(const std::uint8_t* query, int length) {
    const int seq = count_request();
    update_live_registers(seq);
    if (answering_)
        answering_->answer(query, length, seq);
    else if (wait_answer_delay())
        reply(query, length);
}

int SimulatedSlave::count_request() {
    if (recording_) {
        std::lock_guard<std::mutex> lock(times_mutex_);
        request_times_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
    }
    return ++requests_seen_;
}

void SimulatedSlave::update_live_registers(int seq) {
    if (!dynamic_)
        return;
    std::lock_guard<std::mutex> lock(mapping_mutex_);
    server_->mapping->tab_registers[0] = static_cast<uint16_t>(seq);
    // Counted on a clock that setting the time of day leaves alone: set back,
    // the wall clock would have the slave started in the future.
    server_->mapping->tab_registers[1] =
        static_cast<uint16_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::steady_clock::now() - started_)
                                  .count());
}
