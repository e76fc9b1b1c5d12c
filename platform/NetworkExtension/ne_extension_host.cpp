#include "platform/NetworkExtension/ne_extension_host.hpp"

#include <fcntl.h>
#include <signal.h>
#include <arpa/inet.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

#include "platform/Darwin/darwin_notify_center.hpp"
#include "platform/Darwin/process_exit.hpp"
#include "platform/Dispatch/dispatch.hpp"
#include "platform/Foundation/ns_bundle.hpp"
#include "platform/Foundation/ns_path.hpp"
#include "platform/NetworkExtension/ne_provider_classes.hpp"

namespace platform {

namespace {

// The packet flow's protocol families: the platform's numbers, Darwin's AF_INET6.
constexpr std::uint32_t family_inet = 2;
constexpr std::uint32_t family_inet6 = 30;
// Bounds of what one socket message may carry: an IP packet or an app message.
constexpr std::size_t max_packet_size = 65535;
constexpr std::size_t max_message_size = 64 * 1024;
// Packets taken from the packet socket per readable event, so that one busy client does
// not hold the host's queue for long.
constexpr int packets_per_event = 64;
// Characters of an app message or reply shown in a printed line.
constexpr std::size_t shown_message_chars = 160;
// A large file is not a host configuration; this also bounds the profile and archive.
constexpr std::size_t max_config_file_size = 1 << 20;

std::string trim(const std::string& s)
{
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return {};
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

std::string printable(const NSData& bytes)
{
    std::string s;
    for (std::size_t i = 0; i < bytes.size() && i < shown_message_chars; ++i)
    {
        const unsigned char c = bytes[i];
        s += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '.';
    }
    if (bytes.size() > shown_message_chars)
        s += "...";
    return s;
}

std::string join(const std::vector<std::string>& items, const char* sep = ", ")
{
    std::string s;
    for (const auto& i : items)
        s += (s.empty() ? "" : sep) + i;
    return s;
}

std::string reason_text(NEProviderStopReason reason)
{
    switch (reason)
    {
    case NEProviderStopReason::userInitiated: return "the user disconnected it (reason userInitiated)";
    case NEProviderStopReason::providerFailed: return "the provider failed (reason providerFailed)";
    default: return "reason " + std::to_string(static_cast<int>(reason));
    }
}

// An error as the system's log shows it: the description with the domain and code, then
// what the error says about the cause, its reason and any other text it carries (the
// adapter's errors carry the core's own message: an authentication failure's is the
// server's text). A reason's final full stop goes, so that the parts read as one line.
std::string error_text(const NSErrorPtr& e)
{
    if (!e)
        return "no error";
    std::string text = e->localizedDescription() + " (" + e->domain() + " " + std::to_string(e->code()) + ")";
    const auto add = [&text](std::string part) {
        if (!part.empty() && part.back() == '.')
            part.pop_back();
        if (!part.empty())
            text += ": " + part;
    };
    if (const auto reason = e->localizedFailureReason())
        add(*reason);
    for (const auto& [key, value] : e->userInfo())
        if (key != NSLocalizedDescriptionKey && key != NSLocalizedFailureReasonErrorKey && value.string())
            add(*value.string());
    return text;
}

int open_packet_socket()
{
    return ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

// Who owns a socket path is told by a lock file beside it, held by the extension that
// listens there for its whole life: a held lock means a running extension (also one that
// has bound its socket but not listened yet), a free one that no extension is behind
// whatever socket is at the path. Nothing connects to the path before its lock is held:
// a connection to a live packet socket would become that extension's packet client and
// cut off the one it has.
//
// The lock file stays when its extension ends. Removed, one taker could lock the old file,
// already gone from the path, while another made and locked a new one, and both would take
// the socket for theirs (each would have to check after locking that its file is still the
// one at the path, and try again); kept, the file at the path is the one all extensions
// lock.
//
// Opened to read only, and made readable by all: flock needs no more, and a lock file left
// by an extension run once as root must not shut out the folder's owner. O_NOFOLLOW: the
// folder may be shared (/tmp), and a link planted at the lock's path must not make the
// extension create or lock a file elsewhere; O_NONBLOCK: a FIFO planted there must not
// hold the start until someone writes to it.
int open_lock_file(const std::string& socketPath, std::string* error)
{
    const std::string lockPath = socketPath + ".lock";
    const int fd = ::open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0)
    {
        *error = "cannot take the lock file " + lockPath + ": " + std::strerror(errno);
        return -1;
    }
    struct stat st = {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    {
        *error = "cannot take the lock file " + lockPath + ": it is not a regular file";
        ::close(fd);
        return -1;
    }
    // The mode asked for above passes through the umask; an owner-only file (made under a
    // strict umask, or by an earlier version) is opened up by whoever owns it.
    constexpr mode_t readableByAll = S_IRUSR | S_IRGRP | S_IROTH;
    if (st.st_uid == ::geteuid() && (st.st_mode & readableByAll) != readableByAll)
        ::fchmod(fd, (st.st_mode & 07777) | readableByAll);
    return fd;
}

bool lock(int lockFile, const std::string& socketPath, std::string* error)
{
    if (::flock(lockFile, LOCK_EX | LOCK_NB) == 0)
        return true;
    *error = errno == EWOULDBLOCK ? "another extension holds " + socketPath
                                        + "; stop it first, or give this one other sockets in its host configuration"
                                  : "cannot take the lock file " + socketPath + ".lock: " + std::strerror(errno);
    return false;
}

// Any file at a socket path that is no socket is the user's (a socket path mistyped as the
// profile's, say): it is refused, never removed.
bool is_other_file(const std::string& path, std::string* error)
{
    struct stat st = {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISSOCK(st.st_mode))
        return false;
    *error = path + " is not a socket; give the extension a path of its own for it in its host configuration";
    return true;
}

sockaddr_un address_of(const std::string& path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

// Whether a program other than an extension answers at a socket path whose lock this host
// holds (no extension can be behind it then, so the connection costs none its client): a
// listener of any socket type, or a bound datagram socket. A socket file that nobody
// answers on any more was left by an extension that has ended; whatever else is there is
// not taken, and neither is a socket this host cannot tell about.
bool program_answers_at(const std::string& path, std::string* error)
{
    const sockaddr_un addr = address_of(path);
    int why = 0;
    for (const int type : {SOCK_SEQPACKET, SOCK_STREAM, SOCK_DGRAM})
    {
        const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
        {
            *error = std::string("socket: ") + std::strerror(errno);
            return true;
        }
        const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        why = errno;
        ::close(fd);
        // A full backlog answers too.
        if (connected || why == EAGAIN)
        {
            *error = "another program answers at " + path
                     + "; stop it first, or give the extension other sockets in its host configuration";
            return true;
        }
        if (why == ENOENT || why == ECONNREFUSED)
            return false;
        // A socket of another type: it is asked again in its own.
        if (why != EPROTOTYPE)
            break;
    }
    *error = "cannot tell whether another program answers at " + path + ": " + std::strerror(why);
    return true;
}

// A socket file this host bound, told apart from whatever is put at its path later (a
// user's file, another program's socket): those are theirs, and its end leaves them.
struct BoundFile
{
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;

    // The bound socket keeps its file's inode in use until its descriptor is closed, so no
    // other file has this device and inode before then: asked while the socket is open.
    bool isAt(const std::string& path) const
    {
        struct stat st = {};
        return known && ::lstat(path.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode;
    }
};

// Binds a socket at a path whose lock this host holds and where no program answers: a
// socket found there was left by an extension that has ended and is replaced.
int bind_at(const std::string& path, BoundFile* file, std::string* error)
{
    const sockaddr_un addr = address_of(path);
    const auto address = reinterpret_cast<const sockaddr*>(&addr);
    const int fd = open_packet_socket();
    if (fd < 0)
    {
        *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    bool bound = ::bind(fd, address, sizeof addr) == 0;
    if (!bound && errno == EADDRINUSE)
    {
        if (is_other_file(path, error))
        {
            ::close(fd);
            return -1;
        }
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        {
            *error = "cannot remove the socket left at " + path + ": " + std::strerror(errno);
            ::close(fd);
            return -1;
        }
        bound = ::bind(fd, address, sizeof addr) == 0;
    }
    if (!bound)
    {
        *error = "cannot bind a socket at " + path + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    if (struct stat st = {}; ::lstat(path.c_str(), &st) == 0)
        *file = BoundFile{true, st.st_dev, st.st_ino};
    return fd;
}

// The destinations the system sends into the tunnel: an included route or the subnet of
// a tunnel address covers them and no excluded route does. Parsed once, when the provider
// applies its settings, so that a packet costs no address parsing. Entries that do not
// parse cover nothing. Empty routes (no settings, as while paused) route nothing.
struct TunnelRoutes
{
    struct Net4
    {
        std::uint32_t network;
        std::uint32_t mask;
        bool covers(std::uint32_t dst) const { return (dst & mask) == (network & mask); }
    };
    struct Net6
    {
        in6_addr network;
        int prefix;
        bool covers(const unsigned char* dst) const
        {
            const int whole = prefix / 8, rest = prefix % 8;
            if (std::memcmp(network.s6_addr, dst, static_cast<std::size_t>(whole)) != 0)
                return false;
            const unsigned mask = (0xffu << (8 - rest)) & 0xffu;
            return rest == 0 || ((network.s6_addr[whole] ^ dst[whole]) & mask) == 0;
        }
    };
    std::vector<Net4> included4, excluded4;
    std::vector<Net6> included6, excluded6;

    explicit TunnelRoutes(const NEPacketTunnelNetworkSettings* s)
    {
        if (s && s->ipv4Settings)
        {
            const NEIPv4Settings& v4 = *s->ipv4Settings;
            for (const auto& r : v4.excludedRoutes)
                if (r)
                    add4(excluded4, r->destinationAddress, r->destinationSubnetMask);
            for (const auto& r : v4.includedRoutes)
                if (r)
                    add4(included4, r->destinationAddress, r->destinationSubnetMask);
            for (std::size_t i = 0; i < v4.addresses.size() && i < v4.subnetMasks.size(); ++i)
                add4(included4, v4.addresses[i], v4.subnetMasks[i]);
        }
        if (s && s->ipv6Settings)
        {
            const NEIPv6Settings& v6 = *s->ipv6Settings;
            for (const auto& r : v6.excludedRoutes)
                if (r)
                    add6(excluded6, r->destinationAddress, r->destinationNetworkPrefixLength);
            for (const auto& r : v6.includedRoutes)
                if (r)
                    add6(included6, r->destinationAddress, r->destinationNetworkPrefixLength);
            for (std::size_t i = 0; i < v6.addresses.size() && i < v6.networkPrefixLengths.size(); ++i)
                add6(included6, v6.addresses[i], v6.networkPrefixLengths[i]);
        }
    }

    bool routes(const unsigned char* packet, std::size_t size) const
    {
        if (size >= 20 && (packet[0] >> 4) == 4)
        {
            const std::uint32_t dst = (std::uint32_t{packet[16]} << 24) | (std::uint32_t{packet[17]} << 16)
                                      | (std::uint32_t{packet[18]} << 8) | packet[19];
            return routed(included4, excluded4, dst);
        }
        if (size >= 40 && (packet[0] >> 4) == 6)
            return routed(included6, excluded6, packet + 24);
        return false;
    }

  private:
    template <typename Net, typename Dst>
    static bool routed(const std::vector<Net>& included, const std::vector<Net>& excluded, Dst dst)
    {
        const auto covers = [&](const Net& n) { return n.covers(dst); };
        return std::none_of(excluded.begin(), excluded.end(), covers)
               && std::any_of(included.begin(), included.end(), covers);
    }
    static void add4(std::vector<Net4>& to, const std::string& network, const std::string& mask)
    {
        in_addr n{}, m{};
        if (::inet_pton(AF_INET, network.c_str(), &n) == 1 && ::inet_pton(AF_INET, mask.c_str(), &m) == 1)
            to.push_back(Net4{ntohl(n.s_addr), ntohl(m.s_addr)});
    }
    static void add6(std::vector<Net6>& to, const std::string& network, std::int64_t prefix)
    {
        in6_addr n{};
        if (prefix >= 0 && prefix <= 128 && ::inet_pton(AF_INET6, network.c_str(), &n) == 1)
            to.push_back(Net6{n, static_cast<int>(prefix)});
    }
};

// The bounded end: once a stop has begun, the process ends within the grace time even
// when the provider never lets go (the platform would end the extension too).
extern "C" void stop_grace_expired(int)
{
    static const char msg[] = "[system] The extension did not end in time after the stop; ending it now\n";
    [[maybe_unused]] const ssize_t w = ::write(STDERR_FILENO, msg, sizeof msg - 1);
    ::_exit(70);
}

// The signals that stop the tunnel arrive through a pipe, so that the stop runs on a
// queue like any other system request.
int g_signal_pipe[2] = {-1, -1};
extern "C" void stop_signal_received(int signo)
{
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(signo);
    [[maybe_unused]] const ssize_t w = ::write(g_signal_pipe[1], &b, 1);
    errno = saved;
}

} // namespace

std::optional<NEExtensionHostConfiguration>
NEExtensionHostConfiguration::parse(const std::string& text, const std::string& baseDirectory, std::string* error)
{
    std::string ignored;
    if (!error)
        error = &ignored;
    NEExtensionHostConfiguration c;
    auto path = [&](const std::string& v) {
        if (v.empty() || v.front() == '/' || baseDirectory.empty())
            return v;
        return pathWithComponents({baseDirectory, v});
    };
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line))
    {
        ++number;
        if (const auto hash = line.find('#'); hash != std::string::npos)
            line.resize(hash);
        line = trim(line);
        if (line.empty())
            continue;
        const auto space = line.find_first_of(" \t");
        const std::string key = line.substr(0, space);
        const std::string value = space == std::string::npos ? std::string() : trim(line.substr(space));
        const std::string where = "line " + std::to_string(number) + ": ";
        if (value.empty())
        {
            *error = where + "no value for " + key;
            return std::nullopt;
        }
        if (key == "profile")
            c.profilePath = path(value);
        else if (key == "credentials")
            c.credentialsPath = path(value);
        else if (key == "app-group")
            c.appGroup = value;
        else if (key == "timeout")
        {
            char* end = nullptr;
            errno = 0;
            const long long t = std::strtoll(value.c_str(), &end, 10);
            if (!end || *end || errno || t <= 0 || t > 86400)
            {
                *error = where + "the time-out must be a whole number of seconds from 1 to 86400";
                return std::nullopt;
            }
            c.timeout = t;
        }
        else if (key == "server-address")
            c.serverAddress = value;
        else if (key == "packet-socket")
            c.packetSocketPath = path(value);
        else if (key == "message-socket")
            c.messageSocketPath = path(value);
        else if (key == "provider-class")
            c.providerClass = value;
        else if (key == "darwin-notification")
            c.darwinNotifications.push_back(value);
        else
        {
            *error = where + "unknown key " + key;
            return std::nullopt;
        }
    }
    for (const auto& [value, key] : {std::pair{&c.profilePath, "profile"},
                                     {&c.credentialsPath, "credentials"},
                                     {&c.packetSocketPath, "packet-socket"},
                                     {&c.messageSocketPath, "message-socket"}})
        if (value->empty())
        {
            *error = std::string("no ") + key + " given";
            return std::nullopt;
        }
    return c;
}

std::optional<NEExtensionHostConfiguration> NEExtensionHostConfiguration::load(const std::string& path,
                                                                               std::string* error)
{
    std::string ignored;
    if (!error)
        error = &ignored;
    const auto bytes = dataWithContentsOfFile(path, max_config_file_size, error);
    if (!bytes)
        return std::nullopt;
    std::vector<std::string> dir = pathComponents(path);
    if (!dir.empty())
        dir.pop_back();
    auto c = parse(std::string(bytes->begin(), bytes->end()), pathWithComponents(dir), error);
    if (!c)
        *error = path + ": " + *error;
    return c;
}

std::optional<std::string> NEPrincipalProviderClass(const NSDictionary& info)
{
    const auto ne = info.find("NetworkExtension");
    const NSDictionary* d = ne == info.end() ? nullptr : ne->second.dictionary();
    if (!d)
        return std::nullopt;
    const auto classes = d->find("NEProviderClasses");
    const NSDictionary* c = classes == d->end() ? nullptr : classes->second.dictionary();
    if (!c)
        return std::nullopt;
    const auto name = c->find(NEPacketTunnelExtensionPoint);
    if (name == c->end() || !name->second.string() || name->second.string()->empty())
        return std::nullopt;
    return *name->second.string();
}

// ---------------------------------------------------------------------------- the host

struct NEExtensionHost::Impl
{
    enum class State
    {
        idle,
        starting,
        running,
        stopping,
        ended,
    };

    // One app message's connection. The source watches `fd` until the message has come
    // (its cancel handler closes it); the reply goes out on `replyFd`, a duplicate that
    // stays open until the provider has answered.
    struct Connection
    {
        int fd = -1;
        int replyFd = -1;
        DispatchSourceReadPtr source;
        bool received = false;
        std::atomic<bool> answered{false};
    };

    NEExtensionHostConfiguration config;
    Print print;
    Ended ended;
    Terminate terminate;
    std::chrono::milliseconds exitAfterStopGrace = NEExtensionHost::exitAfterStopGrace;

    std::mutex mutex;
    State state = State::idle;
    int status = 0;
    std::shared_ptr<NEPacketTunnelProvider> provider;
    NEPacketTunnelFlowPtr flow;
    DispatchQueuePtr providerQueue = DispatchQueue::make("com.apple.networkextension.provider");
    DispatchQueuePtr ioQueue = DispatchQueue::make("com.quor.extension-host.io");

    int packetListen = -1;
    int messageListen = -1;
    int packetClient = -1; // guarded by mutex: the flow writes from the tunnel's thread
    DispatchSourceReadPtr packetListenSource;
    DispatchSourceReadPtr packetClientSource;
    DispatchSourceReadPtr messageListenSource;
    DispatchSourceReadPtr signalSource;
    std::map<Connection*, std::shared_ptr<Connection>> connections;
    std::atomic<std::uint64_t> packetsIn{0};
    std::atomic<std::uint64_t> packetsOut{0};
    std::atomic<std::uint64_t> packetsDropped{0};
    std::atomic<std::uint64_t> packetsNotRouted{0};
    // Where the settings the provider applied last route packets (nowhere once removed).
    std::shared_ptr<const TunnelRoutes> routes = std::make_shared<const TunnelRoutes>(nullptr);
    bool settingsApplied = false; // some settings are in place (none, once removed)

    // What this host bound at each path (nothing at a path it was refused).
    BoundFile packetFile;
    BoundFile messageFile;
    // The locks of the socket paths this host owns, held until it has removed its sockets.
    int packetLock = -1;
    int messageLock = -1;
    bool tunnelStarted = false; // a refused start ran no tunnel and has nothing to sum up
    std::function<void()> beforeBind;
    std::function<void()> beforeListen;
    std::function<void()> beforeUnlock;

    // Only the sockets this host bound, and only while their paths still name them: a path
    // it was refused stays with its owner, and a file or socket put at a path meanwhile is
    // whoever put it there's. Done before the locks go, so that a socket removed is never
    // the next owner's, and before the listeners close (see BoundFile).
    void removeSocketFiles() const
    {
        if (packetFile.isAt(config.packetSocketPath))
            ::unlink(config.packetSocketPath.c_str());
        if (messageFile.isAt(config.messageSocketPath))
            ::unlink(config.messageSocketPath.c_str());
    }

    void releaseLocks()
    {
        for (int* fd : {&packetLock, &messageLock})
            if (*fd >= 0)
                ::close(std::exchange(*fd, -1));
    }

    ~Impl() { releaseLocks(); }
};

NEExtensionHost::NEExtensionHost(NEExtensionHostConfiguration configuration, Print print, Ended ended,
                                 Terminate terminate)
    : impl_(std::make_shared<Impl>())
{
    impl_->config = std::move(configuration);
    impl_->print = print ? std::move(print) : [](const std::string& line) {
        std::printf("[system] %s\n", line.c_str());
        std::fflush(stdout);
    };
    impl_->ended = std::move(ended);
    impl_->terminate = std::move(terminate);
}

NEExtensionHost::~NEExtensionHost() = default;

std::shared_ptr<NEExtensionHost> NEExtensionHost::make(NEExtensionHostConfiguration configuration, Print print,
                                                       Ended ended, Terminate terminate)
{
    return std::shared_ptr<NEExtensionHost>(
        new NEExtensionHost(std::move(configuration), std::move(print), std::move(ended), std::move(terminate)));
}

bool NEExtensionHost::start(const std::string& providerClass)
{
    Impl& d = *impl_;
    std::string error;
    auto fail = [&](const std::string& why) {
        d.print("Cannot start the extension: " + why);
        return false;
    };

    const auto profile = dataWithContentsOfFile(d.config.profilePath, max_config_file_size, &error);
    if (!profile)
        return fail(error);
    const auto credentials = dataWithContentsOfFile(d.config.credentialsPath, max_config_file_size, &error);
    if (!credentials)
        return fail(error);

    auto provider = NEProviderClasses::make(providerClass);
    if (!provider)
        return fail("no provider class named " + providerClass);

    NSDictionary providerConfiguration{{"ovpn", *profile}, {"credentials", *credentials}};
    if (d.config.appGroup)
        providerConfiguration.emplace("AppGroup", *d.config.appGroup);
    if (d.config.timeout)
        providerConfiguration.emplace("openvpnTimeout", *d.config.timeout);
    auto protocol = std::make_shared<NETunnelProviderProtocol>();
    protocol->serverAddress = d.config.serverAddress;
    protocol->providerConfiguration = std::move(providerConfiguration);
    if (const auto id = NSBundle::mainBundle()->objectForInfoDictionaryKey("CFBundleIdentifier"); id && id->string())
        protocol->providerBundleIdentifier = *id->string();

    // Every check at both paths comes before anything is bound or removed at either, so
    // that a start refused by one leaves both as it found them (but for a lock file made
    // beside a path that had none, which stays as every lock file does).
    const std::string& messagePath = d.config.messageSocketPath;
    const std::string& packetPath = d.config.packetSocketPath;
    // A file that is no socket is refused before a lock file is made beside it; one put
    // there later is still refused when the checks or the bind meet it.
    for (const std::string* path : {&messagePath, &packetPath})
    {
        if (path->empty() || path->size() >= sizeof(sockaddr_un::sun_path))
            return fail("socket path too long or empty: " + *path);
        if (is_other_file(*path, &error))
            return fail(error);
    }
    d.messageLock = open_lock_file(messagePath, &error);
    if (d.messageLock < 0)
        return fail(error);
    d.packetLock = open_lock_file(packetPath, &error);
    if (d.packetLock < 0)
        return fail(error);
    // One file named for both sockets, however it is named (a relative and an absolute
    // path, a path through a linked folder), would have the host refuse itself as another
    // extension.
    struct stat messageLockFile = {}, packetLockFile = {};
    if (::fstat(d.messageLock, &messageLockFile) == 0 && ::fstat(d.packetLock, &packetLockFile) == 0
        && messageLockFile.st_dev == packetLockFile.st_dev && messageLockFile.st_ino == packetLockFile.st_ino)
        return fail("the message socket and the packet socket need paths of their own: " + messagePath + " and "
                    + packetPath + " name the same file");
    if (!lock(d.messageLock, messagePath, &error) || !lock(d.packetLock, packetPath, &error))
        return fail(error);
    for (const std::string* path : {&messagePath, &packetPath})
        if (program_answers_at(*path, &error))
            return fail(error);
    if (d.beforeBind)
        d.beforeBind();
    d.messageListen = bind_at(messagePath, &d.messageFile, &error);
    if (d.messageListen < 0)
        return fail(error);
    d.packetListen = bind_at(packetPath, &d.packetFile, &error);
    if (d.packetListen < 0)
        return fail(error);
    if (d.beforeListen)
        d.beforeListen();
    for (const auto& [fd, path] : {std::pair{d.messageListen, &messagePath}, {d.packetListen, &packetPath}})
        if (::listen(fd, 8) != 0)
            return fail("cannot listen at " + *path + ": " + std::strerror(errno));

    const std::weak_ptr<NEExtensionHost> weak = weak_from_this();
    d.flow = NEPacketTunnelFlow::make();
    d.flow->setWriteSink([weak](const std::vector<NSData>& packets, const std::vector<std::uint32_t>&) {
        const auto self = weak.lock();
        if (!self)
            return;
        Impl& h = *self->impl_;
        std::lock_guard lock(h.mutex);
        for (const NSData& p : packets)
        {
            // A departed or slow client loses the packet, as a full interface queue would.
            if (h.packetClient < 0
                || ::send(h.packetClient, p.data(), p.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                       != static_cast<ssize_t>(p.size()))
                ++h.packetsDropped;
            else
                ++h.packetsOut;
        }
    });

    // A client of the packet socket is the system's network stack; a newer one replaces
    // the one before.
    d.packetListenSource = DispatchSourceRead::make(d.packetListen, d.ioQueue);
    d.messageListenSource = DispatchSourceRead::make(d.messageListen, d.ioQueue);
    if (!d.packetListenSource || !d.messageListenSource)
        return fail("cannot watch the sockets");
    d.packetListenSource->setEventHandler([weak] {
        const auto self = weak.lock();
        if (!self)
            return;
        Impl& h = *self->impl_;
        const int fd = ::accept4(h.packetListen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        auto source = DispatchSourceRead::make(fd, h.ioQueue);
        if (!source)
        {
            ::close(fd);
            return;
        }
        // One receive buffer per client, reused for every packet it sends: the handler runs
        // only on the host's serial queue.
        source->setEventHandler([weak, fd, buf = NSData(max_packet_size + 1)]() mutable {
            const auto self = weak.lock();
            if (!self)
                return;
            Impl& h = *self->impl_;
            std::shared_ptr<const TunnelRoutes> routes;
            {
                std::lock_guard lock(h.mutex);
                routes = h.routes;
            }
            std::vector<NSData> packets;
            std::vector<std::uint32_t> families;
            bool gone = false;
            for (int i = 0; i < packets_per_event; ++i)
            {
                const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                    break;
                if (n <= 0)
                {
                    gone = true;
                    break;
                }
                const std::size_t size = static_cast<std::size_t>(n);
                const unsigned version = buf[0] >> 4;
                if (size > max_packet_size || (version != 4 && version != 6))
                {
                    ++h.packetsDropped;
                    continue;
                }
                if (!routes->routes(buf.data(), size))
                {
                    ++h.packetsNotRouted;
                    continue;
                }
                packets.emplace_back(buf.begin(), buf.begin() + n);
                families.push_back(version == 4 ? family_inet : family_inet6);
            }
            if (!packets.empty())
            {
                h.packetsIn += packets.size();
                h.flow->inject(std::move(packets), std::move(families));
            }
            if (gone)
            {
                DispatchSourceReadPtr old;
                {
                    std::lock_guard lock(h.mutex);
                    if (h.packetClient != fd)
                        return;
                    h.packetClient = -1;
                    old = std::move(h.packetClientSource);
                }
                old->cancel();
                h.print("The packet flow's client went away");
            }
        });
        // The descriptor is closed only once its source has been cancelled.
        source->setCancelHandler([fd] { ::close(fd); });
        DispatchSourceReadPtr old;
        {
            std::lock_guard lock(h.mutex);
            if (h.state == Impl::State::ended)
            {
                source.reset();
                ::close(fd);
                return;
            }
            h.packetClient = fd;
            old = std::exchange(h.packetClientSource, source);
        }
        if (old)
            old->cancel();
        source->activate();
        h.print("A client attached to the packet flow");
    });

    d.messageListenSource->setEventHandler([weak] {
        const auto self = weak.lock();
        if (!self)
            return;
        Impl& h = *self->impl_;
        const int fd = ::accept4(h.messageListen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        auto conn = std::make_shared<Impl::Connection>();
        conn->fd = fd;
        conn->replyFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        conn->source = DispatchSourceRead::make(fd, h.ioQueue);
        if (!conn->source || conn->replyFd < 0)
        {
            if (conn->replyFd >= 0)
                ::close(conn->replyFd);
            ::close(fd);
            return;
        }
        Impl::Connection* key = conn.get();
        auto finish = [weak, key](const NSData* reply) {
            const auto self = weak.lock();
            if (!self)
                return;
            Impl& h = *self->impl_;
            std::shared_ptr<Impl::Connection> c;
            {
                std::lock_guard lock(h.mutex);
                const auto it = h.connections.find(key);
                if (it == h.connections.end() || it->second->answered.exchange(true))
                    return;
                c = it->second;
                h.connections.erase(it);
            }
            if (reply) [[maybe_unused]]
                const ssize_t w = ::send(c->replyFd, reply->data(), reply->size(), MSG_NOSIGNAL);
            ::close(c->replyFd);
            c->source->cancel(); // its cancel handler closes the watched descriptor
        };
        conn->source->setEventHandler([weak, key, finish] {
            const auto self = weak.lock();
            if (!self)
                return;
            Impl& h = *self->impl_;
            std::shared_ptr<Impl::Connection> c;
            {
                std::lock_guard lock(h.mutex);
                const auto it = h.connections.find(key);
                if (it == h.connections.end() || it->second->received)
                    return;
                c = it->second;
            }
            NSData buf(max_message_size + 1);
            const ssize_t n = ::recv(c->fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                return;
            if (n <= 0 || static_cast<std::size_t>(n) > max_message_size)
            {
                if (n > 0)
                    h.print("An app message larger than " + std::to_string(max_message_size) + " bytes was refused");
                const NSData empty;
                finish(n > 0 ? &empty : nullptr);
                return;
            }
            buf.resize(static_cast<std::size_t>(n));
            std::shared_ptr<NEPacketTunnelProvider> provider;
            DispatchQueuePtr providerQueue;
            {
                std::lock_guard lock(h.mutex);
                provider = h.provider;
                providerQueue = h.providerQueue;
                c->received = true;
            }
            // One message per connection: nothing more is read from it.
            c->source->cancel();
            if (!provider || !providerQueue)
            {
                const NSData empty;
                finish(&empty);
                return;
            }
            h.print("App message: " + printable(buf));
            providerQueue->async([weak, provider, message = std::move(buf), finish] {
                provider->handleAppMessage(message, [weak, finish](std::optional<NSData> reply) {
                    if (const auto self = weak.lock())
                        self->impl_->print(reply ? "App message reply: " + printable(*reply)
                                                 : std::string("App message: no reply"));
                    const NSData empty;
                    finish(reply ? &*reply : &empty);
                });
            });
        });
        conn->source->setCancelHandler([fd] { ::close(fd); });
        {
            std::lock_guard lock(h.mutex);
            if (h.state == Impl::State::ended)
            {
                conn->source.reset();
                ::close(fd);
                return;
            }
            h.connections.emplace(key, conn);
        }
        conn->source->activate();
    });

    provider->setProtocolConfiguration(protocol);
    provider->setPacketFlow(d.flow);
    provider->setHost(shared_from_this());
    {
        std::lock_guard lock(d.mutex);
        d.provider = provider;
        d.state = Impl::State::starting;
        d.tunnelStarted = true;
    }
    // What the containing app would hear of the provider's Darwin notifications (their
    // names only). The observer is removed when the host ends, on the main queue, where
    // the provider's automatic resume posts from too.
    for (const std::string& name : d.config.darwinNotifications)
        CFNotificationCenterAddObserver(
            CFNotificationCenterGetDarwinNotifyCenter(), impl_.get(),
            [](CFNotificationCenterRef, void* observer, const std::string* posted, const void*, const NSDictionary*) {
                if (observer && posted)
                    static_cast<Impl*>(observer)->print("Darwin notification posted: " + *posted);
            },
            name, nullptr, CFNotificationSuspensionBehavior::DeliverImmediately);
    d.packetListenSource->activate();
    d.messageListenSource->activate();
    d.print("Packet flow at " + d.config.packetSocketPath + ", app messages at " + d.config.messageSocketPath);
    d.print("Starting the tunnel with provider " + providerClass);

    d.providerQueue->async([weak, provider] {
        provider->startTunnelWithOptions(std::nullopt, [weak](NSErrorPtr error) {
            const auto self = weak.lock();
            if (!self)
                return;
            Impl& h = *self->impl_;
            {
                std::lock_guard lock(h.mutex);
                if (h.state != Impl::State::starting)
                    return;
                h.state = error ? Impl::State::stopping : Impl::State::running;
            }
            if (!error)
            {
                h.print("The tunnel is up");
                return;
            }
            h.print("The tunnel did not start: " + error_text(error));
            self->processExit(1);
        });
    });
    return true;
}

void NEExtensionHost::stop(NEProviderStopReason reason)
{
    Impl& d = *impl_;
    std::shared_ptr<NEPacketTunnelProvider> provider;
    DispatchQueuePtr providerQueue;
    {
        std::lock_guard lock(d.mutex);
        if (d.state == Impl::State::stopping || d.state == Impl::State::ended)
            return;
        if (reason == NEProviderStopReason::providerFailed)
            d.status = 1;
        d.state = Impl::State::stopping;
        provider = d.provider;
        providerQueue = d.providerQueue;
    }
    d.print("The system stops the tunnel: " + reason_text(reason));
    struct sigaction sa
    {};
    sa.sa_handler = stop_grace_expired;
    ::sigaction(SIGALRM, &sa, nullptr);
    ::alarm(stopGraceSeconds);
    if (!provider || !providerQueue)
    {
        processExit(d.status);
        return;
    }
    const std::weak_ptr<NEExtensionHost> weak = weak_from_this();
    providerQueue->async([weak, provider, reason] {
        provider->stopTunnelWithReason(reason, [weak] {
            const auto self = weak.lock();
            if (!self)
                return;
            self->impl_->print("The provider completed the stop");
            self->stopCompleted();
        });
    });
}

void NEExtensionHost::setExitAfterStopGraceForTesting(std::chrono::milliseconds grace)
{
    impl_->exitAfterStopGrace = grace;
}

void NEExtensionHost::setBeforeBindForTesting(std::function<void()> hook)
{
    impl_->beforeBind = std::move(hook);
}

void NEExtensionHost::setBeforeListenForTesting(std::function<void()> hook)
{
    impl_->beforeListen = std::move(hook);
}

void NEExtensionHost::setBeforeUnlockForTesting(std::function<void()> hook)
{
    impl_->beforeUnlock = std::move(hook);
}

void NEExtensionHost::stopCompleted()
{
    // A provider that ends its process does so right after its stop completion; one that
    // does not is ended by the system a moment later.
    const std::weak_ptr<NEExtensionHost> weak = weak_from_this();
    DispatchQueue::main()->asyncAfter(std::chrono::steady_clock::now() + impl_->exitAfterStopGrace, [weak] {
        const auto self = weak.lock();
        if (!self)
            return;
        Impl& h = *self->impl_;
        int status = 0;
        {
            std::lock_guard lock(h.mutex);
            if (h.state == Impl::State::ended)
                return;
            status = h.status;
        }
        if (!h.terminate)
        {
            self->processExit(status);
            return;
        }
        h.print("The provider's tunnel outlives its stop; the system ends the extension's process");
        h.removeSocketFiles();
        h.terminate(status);
    });
}

void NEExtensionHost::processExit(int status)
{
    Impl& d = *impl_;
    {
        std::lock_guard lock(d.mutex);
        if (d.state == Impl::State::ended)
            return;
        d.state = Impl::State::ended;
        d.status = status;
    }
    {
        // A stop is bounded from its start; an end without one gets its own bound.
        struct sigaction sa
        {};
        sa.sa_handler = stop_grace_expired;
        ::sigaction(SIGALRM, &sa, nullptr);
        if (const unsigned left = ::alarm(stopGraceSeconds); left != 0)
            ::alarm(left);
    }
    // Everything is taken apart on the main queue, away from the provider's queue and the
    // tunnel's threads that may have called this.
    const std::shared_ptr<Impl> impl = impl_;
    const std::shared_ptr<NEExtensionHost> self = shared_from_this();
    DispatchQueue::main()->async([self, impl] {
        Impl& h = *impl;
        std::vector<DispatchSourceReadPtr> sources;
        std::shared_ptr<NEPacketTunnelProvider> provider;
        {
            std::lock_guard lock(h.mutex);
            for (auto* s : {&h.packetListenSource, &h.packetClientSource, &h.messageListenSource, &h.signalSource})
                if (*s)
                    sources.push_back(std::move(*s));
            for (auto& [key, c] : h.connections)
            {
                sources.push_back(std::move(c->source));
                if (!c->answered.exchange(true))
                    ::close(c->replyFd);
            }
            h.connections.clear();
            h.packetClient = -1;
            provider = std::move(h.provider);
        }
        CFNotificationCenterRemoveObserver(CFNotificationCenterGetDarwinNotifyCenter(), impl.get(), std::nullopt,
                                           nullptr);
        for (auto& s : sources)
            s->cancel();
        sources.clear(); // each waits for its watcher
        if (provider)
            provider->setHost(nullptr);
        if (h.flow)
            h.flow->setWriteSink(nullptr);
        DispatchQueuePtr providerQueue, ioQueue;
        {
            std::lock_guard lock(h.mutex);
            providerQueue = std::move(h.providerQueue);
            ioQueue = std::move(h.ioQueue);
        }
        // The provider's queue finishes what it runs (the provider's stop) before it goes.
        providerQueue.reset();
        provider.reset();
        ioQueue.reset(); // the sources' cancel handlers close their descriptors here
        h.removeSocketFiles();
        for (int* fd : {&h.packetListen, &h.messageListen})
            if (*fd >= 0)
            {
                ::close(*fd);
                *fd = -1;
            }
        if (h.beforeUnlock)
            h.beforeUnlock();
        h.releaseLocks();
        h.flow.reset();
        bool tunnelStarted = false;
        {
            std::lock_guard lock(h.mutex);
            tunnelStarted = h.tunnelStarted;
        }
        if (tunnelStarted)
            h.print("Packets into the tunnel " + std::to_string(h.packetsIn.load()) + ", out of it "
                    + std::to_string(h.packetsOut.load()) + ", not routed into it "
                    + std::to_string(h.packetsNotRouted.load()) + ", dropped "
                    + std::to_string(h.packetsDropped.load()));
        h.print("The extension has ended");
        ::alarm(0);
        if (h.ended)
            h.ended(h.status);
    });
}

void NEExtensionHost::setTunnelNetworkSettings(NEPacketTunnelProvider&, NEPacketTunnelNetworkSettingsPtr settings,
                                               std::function<void(NSErrorPtr)> completion)
{
    Impl& d = *impl_;
    auto routes = std::make_shared<const TunnelRoutes>(settings.get());
    // The platform answers later, on a queue of its own.
    DispatchQueuePtr queue;
    bool hadSettings = false;
    {
        std::lock_guard lock(d.mutex);
        d.routes = std::move(routes);
        hadSettings = std::exchange(d.settingsApplied, settings != nullptr);
        queue = d.ioQueue;
    }
    if (settings)
        d.print("Network settings applied: " + describe(*settings));
    else
        d.print(hadSettings ? "Network settings removed" : "Network settings cleared (none were applied yet)");
    if (!completion)
        return;
    if (queue)
        queue->async([completion = std::move(completion)] { completion(nullptr); });
    else
        completion(nullptr);
}

void NEExtensionHost::cancelTunnelWithError(NEPacketTunnelProvider&, NSErrorPtr error)
{
    impl_->print("The provider cancelled the tunnel: " + error_text(error));
    // The system takes the tunnel down with a stop, so that the provider ends its
    // connection before the process goes.
    stop(NEProviderStopReason::providerFailed);
}

std::string NEExtensionHost::describe(const NEPacketTunnelNetworkSettings& s)
{
    std::vector<std::string> parts;
    parts.push_back("remote " + s.tunnelRemoteAddress);
    if (s.ipv4Settings)
    {
        std::vector<std::string> a, r, x;
        for (std::size_t i = 0; i < s.ipv4Settings->addresses.size(); ++i)
            a.push_back(s.ipv4Settings->addresses[i]
                        + (i < s.ipv4Settings->subnetMasks.size() ? "/" + s.ipv4Settings->subnetMasks[i] : ""));
        for (const auto& route : s.ipv4Settings->includedRoutes)
            if (route)
                r.push_back(route->destinationAddress + "/" + route->destinationSubnetMask
                            + (route->gatewayAddress ? " via " + *route->gatewayAddress : ""));
        for (const auto& route : s.ipv4Settings->excludedRoutes)
            if (route)
                x.push_back(route->destinationAddress + "/" + route->destinationSubnetMask);
        parts.push_back("IPv4 " + (a.empty() ? std::string("none") : join(a)));
        if (!r.empty())
            parts.push_back("IPv4 routes " + join(r));
        if (!x.empty())
            parts.push_back("IPv4 excluded " + join(x));
    }
    if (s.ipv6Settings)
    {
        std::vector<std::string> a, r;
        for (std::size_t i = 0; i < s.ipv6Settings->addresses.size(); ++i)
            a.push_back(s.ipv6Settings->addresses[i]
                        + (i < s.ipv6Settings->networkPrefixLengths.size()
                               ? "/" + std::to_string(s.ipv6Settings->networkPrefixLengths[i])
                               : ""));
        for (const auto& route : s.ipv6Settings->includedRoutes)
            if (route)
                r.push_back(route->destinationAddress + "/" + std::to_string(route->destinationNetworkPrefixLength));
        parts.push_back("IPv6 " + (a.empty() ? std::string("none") : join(a)));
        if (!r.empty())
            parts.push_back("IPv6 routes " + join(r));
    }
    if (s.dnsSettings)
        parts.push_back(
            "DNS " + join(s.dnsSettings->servers)
            + (s.dnsSettings->searchDomains.empty() ? "" : " search " + join(s.dnsSettings->searchDomains)));
    if (s.MTU)
        parts.push_back("MTU " + std::to_string(*s.MTU));
    if (s.proxySettings)
        parts.push_back("proxy settings");
    if (!s.ipv4Settings && !s.ipv6Settings && !s.dnsSettings)
        parts.push_back("no addresses, routes or DNS");
    return join(parts, "; ");
}

void NEExtensionHost::attachFromEnvironment()
{
    const char* env = std::getenv(NEExtensionHostEnvironmentVariable);
    if (!env || !*env)
    {
        std::fprintf(stderr,
                     "The extension waits for the system to start a tunnel. To run one here, set %s to a host "
                     "configuration file: scripts/demo runs the whole demo, and README.md (\"To run the extension "
                     "by hand\") shows each step.\n",
                     NEExtensionHostEnvironmentVariable);
        return;
    }
    // The host of this process, for the provider's end of the process (its exit), which
    // may come from any thread, also one still running while the program ends: never
    // torn down.
    struct RunningHost
    {
        std::mutex mutex;
        std::shared_ptr<NEExtensionHost> host;
    };
    static RunningHost& running = *new RunningHost;
    setExitHandler([](int status) {
        std::shared_ptr<NEExtensionHost> h;
        {
            std::lock_guard lock(running.mutex);
            h = running.host;
        }
        if (h)
            h->processExit(status);
        else
            dispatch_main_quit(status);
    });
    DispatchQueue::main()->async([path = std::string(env)] {
        std::string error;
        auto config = NEExtensionHostConfiguration::load(path, &error);
        if (!config)
        {
            std::fprintf(stderr, "[system] %s\n", error.c_str());
            dispatch_main_quit(2);
            return;
        }
        std::string providerClass;
        if (config->providerClass)
            providerClass = *config->providerClass;
        else if (auto named = NEPrincipalProviderClass(NSBundle::mainBundle()->infoDictionary()))
            providerClass = *named;
        else
        {
            std::fprintf(stderr,
                         "[system] the extension's property list (%s/Contents/Info.plist) names no "
                         "packet-tunnel provider class\n",
                         NSBundle::mainBundle()->bundlePath().c_str());
            dispatch_main_quit(2);
            return;
        }
        const auto host = make(
            std::move(*config), nullptr,
            [](int status) {
                {
                    std::lock_guard lock(running.mutex);
                    running.host.reset();
                }
                dispatch_main_quit(status);
            },
            [](int status) {
                // As the platform ends an extension: at once, whatever still runs in it.
                std::fflush(stdout);
                std::fflush(stderr);
                ::_exit(status);
            });
        {
            std::lock_guard lock(running.mutex);
            running.host = host;
        }
        if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) == 0)
        {
            struct sigaction sa
            {};
            sa.sa_handler = stop_signal_received;
            ::sigaction(SIGINT, &sa, nullptr);
            ::sigaction(SIGTERM, &sa, nullptr);
            auto source = DispatchSourceRead::make(g_signal_pipe[0], host->impl_->ioQueue);
            if (source)
            {
                const std::weak_ptr<NEExtensionHost> weak = host;
                source->setEventHandler([weak] {
                    unsigned char b = 0;
                    while (::read(g_signal_pipe[0], &b, 1) == 1)
                    {}
                    if (const auto self = weak.lock())
                        self->stop(NEProviderStopReason::userInitiated);
                });
                source->activate();
                host->impl_->signalSource = std::move(source);
            }
        }
        if (!host->start(providerClass))
        {
            host->processExit(1);
        }
    });
}

} // namespace platform
