// The stand-in system host that runs the extension here: its configuration file, the
// provider class named by the property list, packets through the socket-backed packet
// flow (routed into the tunnel only as the applied settings say), app messages through
// their socket, and a stop that takes everything down and ends once.

#include "platform/NetworkExtension/ne_extension_host.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <linux/capability.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/NetworkExtension/ne_provider_classes.hpp"
#include "tests/extension/host_sockets.hpp"

using namespace platform;
using quor::test::connect_to;
using quor::test::program_socket_at;
using quor::test::receive;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A provider that applies one subnet, sends every packet it reads straight back, and
// answers app messages; "pause" applies empty settings first, "silent" gets no reply.
struct LoopProvider : NEPacketTunnelProvider
{
    void startTunnelWithOptions(const std::optional<NSDictionary>&, StartCompletion completion) override
    {
        started_with = protocolConfiguration();
        auto s = std::make_shared<NEPacketTunnelNetworkSettings>("127.0.0.1");
        s->ipv4Settings = NEIPv4Settings{{"10.8.0.2"}, {"255.255.255.0"}, {}, {}};
        s->dnsSettings = NEDNSSettings{{"10.8.0.1"}, {}};
        const std::weak_ptr<NEPacketTunnelProvider> weak = shared_from_this();
        setTunnelNetworkSettings(s, [weak, completion](NSErrorPtr e) {
            if (const auto self = weak.lock())
                static_cast<LoopProvider&>(*self).readLoop();
            completion(e);
        });
    }
    void readLoop()
    {
        const std::weak_ptr<NEPacketTunnelProvider> weak = shared_from_this();
        packetFlow()->readPacketsWithCompletionHandler([weak](std::vector<NSData> p, std::vector<std::uint32_t> f) {
            if (const auto self = weak.lock())
            {
                self->packetFlow()->writePackets(p, f);
                static_cast<LoopProvider&>(*self).readLoop();
            }
        });
    }
    void stopTunnelWithReason(NEProviderStopReason, std::function<void()> completion) override { completion(); }
    void handleAppMessage(const NSData& m, AppMessageCompletion completion) override
    {
        const std::string text(m.begin(), m.end());
        if (text == "silent")
            return completion(std::nullopt);
        if (text == "pause")
            setTunnelNetworkSettings(std::make_shared<NEPacketTunnelNetworkSettings>("0.0.0.0"), {});
        if (text == "cancel")
            cancelTunnelWithError(NSError::make("TestDomain", 7));
        const std::string reply = "ok:" + text;
        completion(NSData(reply.begin(), reply.end()));
    }
    std::shared_ptr<const NEVPNProtocol> started_with;
};

std::shared_ptr<LoopProvider> g_last_provider;

const bool registered = [] {
    NEProviderClasses::registerClass("HostTest.LoopProvider", [] {
        g_last_provider = std::make_shared<LoopProvider>();
        return g_last_provider;
    });
    return true;
}();

Bytes ipv4_packet(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint8_t tag)
{
    Bytes p(28, 0);
    p[0] = 0x45;
    p[3] = 28;
    p[9] = 17;
    p[12] = 10, p[13] = 8, p[14] = 0, p[15] = 2;
    p[16] = a, p[17] = b, p[18] = c, p[19] = d;
    p[27] = tag;
    return p;
}

// A socket at the path, listening or only bound (as an extension has it between its bind
// and its listen, or leaves it when killed); -1 when it cannot be made.
int socket_at(const std::string& path, bool listening)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || (listening && ::listen(fd, 8) != 0))
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether nobody holds the lock beside a socket path: there is none, or it is taken and
// let go again at once.
bool lock_is_free(const std::string& socketPath)
{
    const int fd = ::open((socketPath + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// What is at a path, as a refused start must leave it: its kind and inode ("nothing" when
// there is nothing), never following a link.
std::string what_is_at(const std::string& path)
{
    struct stat st = {};
    if (::lstat(path.c_str(), &st) != 0)
        return "nothing";
    const char* kind = S_ISSOCK(st.st_mode)  ? "socket"
                       : S_ISLNK(st.st_mode) ? "link"
                       : S_ISFIFO(st.st_mode) ? "fifo"
                       : S_ISDIR(st.st_mode)  ? "folder"
                       : S_ISREG(st.st_mode)  ? "file"
                                              : "other";
    return std::string(kind) + " #" + std::to_string(st.st_ino);
}

// The descriptors this process has open, each with what it refers to (a socket's inode, a
// file's path and inode), so that one closed and another opened at its number differ.
using Descriptors = std::map<int, std::string>;
Descriptors open_descriptors()
{
    Descriptors open;
    DIR* list = ::opendir("/proc/self/fd");
    if (!list)
    {
        ADD_FAILURE() << "cannot list /proc/self/fd: " << std::strerror(errno);
        return open;
    }
    for (const dirent* e; (e = ::readdir(list)) != nullptr;)
    {
        const int fd = std::atoi(e->d_name);
        if (e->d_name[0] == '.' || fd == ::dirfd(list))
            continue;
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        char target[PATH_MAX];
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
        struct stat st = {};
        if (n < 0 || ::stat(link.c_str(), &st) != 0)
            continue; // closed meanwhile
        open[fd] = std::string(target, static_cast<std::size_t>(n)) + " on " + std::to_string(st.st_dev) + ":"
                   + std::to_string(st.st_ino);
    }
    ::closedir(list);
    return open;
}

// What was opened since `before` and is still open: what the code run since left open.
// Not a count of the whole process: an earlier test's host may still be closing its own
// descriptors (a source's watcher ends by itself, after the host has ended), and those,
// which only ever go, never show here.
std::vector<std::string> opened_since(const Descriptors& before)
{
    std::vector<std::string> opened;
    for (const auto& [fd, what] : open_descriptors())
        if (const auto was = before.find(fd); was == before.end() || was->second != what)
            opened.push_back(std::to_string(fd) + " " + what);
    return opened;
}

// What a folder holds, by name.
std::set<std::string> entries_of(const std::string& dir)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.insert(e.path().filename());
    return names;
}

// The process works in a folder while this lives, so that a relative path (an empty one
// too, and the lock file beside it) lands there, and is back where it was however the
// test ends: the other tests may run in this process.
class WorkingIn
{
  public:
    explicit WorkingIn(const std::string& dir) : back_(fs::current_path()) { fs::current_path(dir); }
    ~WorkingIn() { fs::current_path(back_); }
    WorkingIn(const WorkingIn&) = delete;
    WorkingIn& operator=(const WorkingIn&) = delete;

  private:
    fs::path back_;
};

// A socket left at the path by an extension that has ended: bound once, nobody on it now.
bool left_socket_at(const std::string& path)
{
    const int fd = socket_at(path, false);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// Root passes every permission check, and a folder it may not write would not be one for
// it. The calling thread (capabilities are a thread's own) gives up the overrides while
// this lives, so that the kernel refuses it what it refuses any other user; they stay in
// its permitted set and come back at the end. Nothing changes for a user who is not root.
class WithoutFileOverrides
{
  public:
    WithoutFileOverrides()
    {
        if (::geteuid() != 0)
            return;
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        if (::syscall(SYS_capget, &header, saved_) != 0)
            return;
        __user_cap_data_struct fewer[2] = {saved_[0], saved_[1]};
        for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
            fewer[0].effective &= ~(1u << cap);
        dropped_ = ::syscall(SYS_capset, &header, fewer) == 0;
    }
    ~WithoutFileOverrides()
    {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        if (dropped_)
        {
            EXPECT_EQ(::syscall(SYS_capset, &header, saved_), 0);
        }
    }
    WithoutFileOverrides(const WithoutFileOverrides&) = delete;
    WithoutFileOverrides& operator=(const WithoutFileOverrides&) = delete;

  private:
    __user_cap_data_struct saved_[2] = {};
    bool dropped_ = false;
};

class ExtensionHostTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/quor-host-XXXXXX";
        dir = ::mkdtemp(tmpl);
        std::ofstream(dir + "/demo.ovpn") << "client\n";
        std::ofstream(dir + "/creds") << "archive";
    }
    void TearDown() override
    {
        if (host)
        {
            host->stop(NEProviderStopReason::userInitiated);
            waitEnded();
        }
        host.reset();
        g_last_provider.reset();
        fs::remove_all(dir);
    }

    NEExtensionHostConfiguration config()
    {
        NEExtensionHostConfiguration c;
        c.profilePath = dir + "/demo.ovpn";
        c.credentialsPath = dir + "/creds";
        c.appGroup = "group.test";
        c.timeout = 45;
        c.serverAddress = "127.0.0.1";
        c.packetSocketPath = dir + "/p.sock";
        c.messageSocketPath = dir + "/m.sock";
        return c;
    }

    // The fixture's host, its lines kept in `lines`, not started yet.
    void makeHost(NEExtensionHost::Terminate terminate = nullptr)
    {
        host = NEExtensionHost::make(
            config(),
            [this](const std::string& line) {
                std::lock_guard lock(mutex);
                lines.push_back(line);
            },
            [this](int status) { ended.set_value(status); }, std::move(terminate));
        host->setExitAfterStopGraceForTesting(std::chrono::milliseconds(1));
    }

    void startHost(const std::string& cls = "LoopProvider", NEExtensionHost::Terminate terminate = nullptr)
    {
        makeHost(std::move(terminate));
        ASSERT_TRUE(host->start(cls));
        ASSERT_TRUE(waitFor("The tunnel is up"));
    }

    // Ready for another host in the same test, once the last one has ended.
    void forgetHost()
    {
        host.reset();
        ended = std::promise<int>();
        std::lock_guard lock(mutex);
        lines.clear();
    }

    // Whether each socket is still there and its path's lock still held, as the host's end
    // must have it before it lets the locks go: the sockets gone, the locks held.
    std::vector<std::string> socketsAndLocks() const
    {
        std::vector<std::string> state;
        for (const char* name : {"/m.sock", "/p.sock"})
            state.push_back(std::string(name) + (fs::exists(dir + name) ? " there" : " gone")
                            + (lock_is_free(dir + name) ? ", free" : ", held"));
        return state;
    }

    bool waitFor(const std::string& text)
    {
        for (int i = 0; i < 400; ++i)
        {
            {
                std::lock_guard lock(mutex);
                for (const auto& l : lines)
                    if (l.find(text) != std::string::npos)
                        return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // The host's status, or -1 when it does not end (the test goes on, failed, rather than
    // waiting for good).
    int waitEnded()
    {
        auto f = ended.get_future();
        if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        {
            ADD_FAILURE() << "the host did not end";
            return -1;
        }
        return f.get();
    }

    // A host that must refuse to start, ended as the program ends it: the line that says
    // why. It ran no tunnel, so it sums up no packets. `beforeEnd` runs between the refusal
    // and the end.
    static std::string refusedStart(const NEExtensionHostConfiguration& c,
                                    const std::function<void(NEExtensionHost&)>& prepare = {},
                                    const std::function<void()>& beforeEnd = {})
    {
        struct Printed
        {
            std::mutex mutex;
            std::vector<std::string> lines;
            std::promise<int> ended;
        };
        const auto printed = std::make_shared<Printed>();
        auto h = NEExtensionHost::make(
            c,
            [printed](const std::string& l) {
                std::lock_guard lock(printed->mutex);
                printed->lines.push_back(l);
            },
            [printed](int status) { printed->ended.set_value(status); });
        if (prepare)
            prepare(*h);
        EXPECT_FALSE(h->start("LoopProvider"));
        if (beforeEnd)
            beforeEnd();
        h->processExit(1);
        auto f = printed->ended.get_future();
        if (f.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
            EXPECT_EQ(f.get(), 1);
        else
            ADD_FAILURE() << "the refused host did not end";
        std::lock_guard lock(printed->mutex);
        const auto& lines = printed->lines;
        EXPECT_FALSE(lines.empty() || lines.back() != "The extension has ended") << join(lines);
        for (const auto& l : lines)
            EXPECT_EQ(l.find("Packets into the tunnel"), std::string::npos) << l;
        for (const auto& l : lines)
            if (l.rfind("Cannot start the extension: ", 0) == 0)
                return l;
        return "<no reason printed>";
    }

    static std::string join(const std::vector<std::string>& lines)
    {
        std::string all;
        for (const auto& l : lines)
            all += l + "\n";
        return all;
    }

    static std::string refusal(const std::string& path)
    {
        return "Cannot start the extension: another extension holds " + path
               + "; stop it first, or give this one other sockets in its host configuration";
    }

    // A packet sent on the client's socket comes back through the loop provider.
    static bool echoes(int fd, std::uint8_t tag)
    {
        const Bytes packet = ipv4_packet(10, 8, 0, 1, tag);
        return ::send(fd, packet.data(), packet.size(), 0) == static_cast<ssize_t>(packet.size())
               && receive(fd, 5000) == packet;
    }

    std::string message(const std::string& text)
    {
        const int fd = connect_to(dir + "/m.sock");
        EXPECT_GE(fd, 0);
        ::send(fd, text.data(), text.size(), 0);
        const auto reply = receive(fd, 5000);
        ::close(fd);
        return reply ? std::string(reply->begin(), reply->end()) : "<none>";
    }

    std::string dir;
    std::shared_ptr<NEExtensionHost> host;
    std::mutex mutex;
    std::vector<std::string> lines;
    std::promise<int> ended;
};

TEST_F(ExtensionHostTest, GivesTheProviderItsConfigurationAndStartsIt)
{
    startHost();
    const auto protocol = std::dynamic_pointer_cast<const NETunnelProviderProtocol>(g_last_provider->started_with);
    ASSERT_TRUE(protocol);
    EXPECT_EQ(protocol->serverAddress, "127.0.0.1");
    const NSDictionary& pc = *protocol->providerConfiguration;
    EXPECT_EQ(*pc.at("ovpn").data(), (Bytes{'c', 'l', 'i', 'e', 'n', 't', '\n'}));
    EXPECT_EQ(*pc.at("credentials").data(), (Bytes{'a', 'r', 'c', 'h', 'i', 'v', 'e'}));
    EXPECT_EQ(*pc.at("AppGroup").string(), "group.test");
    EXPECT_EQ(pc.at("openvpnTimeout").number()->integerValue(), 45);
    EXPECT_TRUE(waitFor("Network settings applied: remote 127.0.0.1; IPv4 10.8.0.2/255.255.255.0; DNS 10.8.0.1"));
}

TEST_F(ExtensionHostTest, CarriesRoutedPacketsBothWaysAndKeepsOthersOut)
{
    startHost();
    const int fd = connect_to(dir + "/p.sock");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(waitFor("A client attached to the packet flow"));
    const Bytes inside = ipv4_packet(10, 8, 0, 1, 1);
    ASSERT_EQ(::send(fd, inside.data(), inside.size(), 0), static_cast<ssize_t>(inside.size()));
    EXPECT_EQ(receive(fd, 5000), inside);

    // Not covered by the tunnel's subnet, and not IP at all: the system keeps them.
    const Bytes outside = ipv4_packet(192, 0, 2, 1, 2);
    ::send(fd, outside.data(), outside.size(), 0);
    const Bytes junk{0x10, 0x20};
    ::send(fd, junk.data(), junk.size(), 0);
    EXPECT_EQ(receive(fd, 50), std::nullopt);

    // Empty settings (a pause) route nothing into the tunnel.
    EXPECT_EQ(message("pause"), "ok:pause");
    ::send(fd, inside.data(), inside.size(), 0);
    EXPECT_EQ(receive(fd, 50), std::nullopt);
    ::close(fd);
    EXPECT_TRUE(waitFor("The packet flow's client went away"));
}

TEST_F(ExtensionHostTest, ForwardsAppMessagesAndTheirReplies)
{
    startHost();
    EXPECT_EQ(message(R"({"action":"VPNSTATUS"})"), R"(ok:{"action":"VPNSTATUS"})");
    EXPECT_EQ(message("silent"), "");
    EXPECT_TRUE(waitFor("App message: no reply"));
    // A client that goes away before the reply costs nothing.
    const int fd = connect_to(dir + "/m.sock");
    ::close(fd);
    EXPECT_EQ(message("again"), "ok:again");
}

// The sockets go while the host still holds their paths (a next extension that took a
// path first would lose its new socket); then the locks go, and their files stay.
TEST_F(ExtensionHostTest, AStopEndsOnceAndRemovesTheSockets)
{
    startHost();
    const int fd = connect_to(dir + "/p.sock");
    ASSERT_TRUE(waitFor("A client attached to the packet flow"));
    std::vector<std::string> atUnlock;
    host->setBeforeUnlockForTesting([&] { atUnlock = socketsAndLocks(); });
    host->stop(NEProviderStopReason::userInitiated);
    host->stop(NEProviderStopReason::userInitiated);
    EXPECT_EQ(waitEnded(), 0);
    EXPECT_EQ(atUnlock, (std::vector<std::string>{"/m.sock gone, held", "/p.sock gone, held"}));
    for (const char* name : {"/m.sock", "/p.sock"})
    {
        EXPECT_FALSE(fs::exists(dir + name)) << name;
        EXPECT_TRUE(fs::is_regular_file(dir + name + ".lock")) << name;
        EXPECT_TRUE(lock_is_free(dir + name)) << name;
    }
    EXPECT_TRUE(waitFor("The provider completed the stop"));
    // A tunnel that ran sums up its packets.
    EXPECT_TRUE(waitFor("Packets into the tunnel 0, out of it 0, not routed into it 0, dropped 0"));
    // The flow's client sees the end.
    EXPECT_EQ(receive(fd, 2000), Bytes{});
    ::close(fd);
    host.reset();
}

// A provider whose tunnel outlives its stop has its process ended by the system: its
// sockets go first, while the host still holds their paths, as at the end it makes itself.
TEST_F(ExtensionHostTest, TheSystemsEndOfAProviderThatOutlivesItsStopRemovesTheSocketsWhileHoldingTheirPaths)
{
    // Shared: the host may call it after a failed test's frame is gone.
    const auto atTerminate = std::make_shared<std::promise<std::vector<std::string>>>();
    startHost("LoopProvider", [this, atTerminate](int status) {
        EXPECT_EQ(status, 0);
        atTerminate->set_value(socketsAndLocks());
    });
    host->stop(NEProviderStopReason::userInitiated);
    auto state = atTerminate->get_future();
    ASSERT_EQ(state.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the system never ended it";
    EXPECT_EQ(state.get(), (std::vector<std::string>{"/m.sock gone, held", "/p.sock gone, held"}));
    EXPECT_TRUE(waitFor("The provider's tunnel outlives its stop; the system ends the extension's process"));
    // Where the process would end, the test ends the host.
    host->processExit(0);
    EXPECT_EQ(waitEnded(), 0);
    host.reset();
    EXPECT_EQ(socketsAndLocks(), (std::vector<std::string>{"/m.sock gone, free", "/p.sock gone, free"}));
}

// What someone else put at a socket path while the extension had it (a user's file,
// another program's listening socket, a link to the extension's socket moved elsewhere) is
// theirs: none of the host's ends removes it, and each still removes the extension's own
// socket at the other path.
TEST_F(ExtensionHostTest, ItsEndRemovesOnlyTheSocketsItBoundAndStillHas)
{
    enum class End
    {
        stop,         // the orderly end
        outlivesStop, // the system ends a provider that outlives its stop
        refusedStart, // refused at the packet socket's bind, with the message socket bound
    };
    enum class Put
    {
        file,
        program,
        link,
    };
    const std::string userBytes = "user's bytes\n";
    const auto bytesAt = [](const std::string& path) {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const std::string moved = dir + "/moved.sock";
    for (const End end : {End::stop, End::outlivesStop, End::refusedStart})
        for (const bool messageSide : {true, false})
            for (const Put put : {Put::file, Put::program, Put::link})
            {
                if (end == End::refusedStart && !messageSide)
                    continue; // the packet socket was never bound
                SCOPED_TRACE(std::string(end == End::stop           ? "a stop, "
                                         : end == End::outlivesStop ? "the system's end after the stop, "
                                                                    : "a refused start, ")
                             + (put == Put::file      ? "a user's file"
                                : put == Put::program ? "another program's socket"
                                                      : "a link to its socket moved away")
                             + " at the " + (messageSide ? "message" : "packet") + " socket's path");
                const auto c = config();
                const std::string path = messageSide ? c.messageSocketPath : c.packetSocketPath;
                const std::string other = messageSide ? c.packetSocketPath : c.messageSocketPath;
                int program = -1;
                std::string there;
                const auto replace = [&] {
                    EXPECT_TRUE(fs::is_socket(path));
                    if (put == Put::link)
                    {
                        fs::rename(path, moved);
                        fs::create_symlink(moved, path);
                    }
                    else
                        fs::remove(path);
                    if (put == Put::file)
                        std::ofstream(path) << userBytes;
                    else if (put == Put::program)
                        program = program_socket_at(path, SOCK_SEQPACKET, 8);
                    there = what_is_at(path);
                };
                if (end == End::refusedStart)
                {
                    const auto refuseThePacketBind = [&](NEExtensionHost& h) {
                        h.setBeforeBindForTesting([&] { std::ofstream(other) << userBytes; });
                    };
                    refusedStart(c, refuseThePacketBind, replace);
                    EXPECT_EQ(bytesAt(other), userBytes);
                }
                else
                {
                    const auto terminated = std::make_shared<std::promise<std::string>>();
                    NEExtensionHost::Terminate terminate;
                    if (end == End::outlivesStop)
                        terminate = [terminated, path](int) { terminated->set_value(what_is_at(path)); };
                    startHost("LoopProvider", terminate);
                    replace();
                    host->stop(NEProviderStopReason::userInitiated);
                    if (end == End::outlivesStop)
                    {
                        auto atTerminate = terminated->get_future();
                        ASSERT_EQ(atTerminate.wait_for(std::chrono::seconds(10)), std::future_status::ready);
                        EXPECT_EQ(atTerminate.get(), there);
                        host->processExit(0);
                    }
                    EXPECT_EQ(waitEnded(), 0);
                    forgetHost();
                    EXPECT_EQ(what_is_at(other), "nothing");
                }
                EXPECT_NE(there, "nothing");
                EXPECT_EQ(what_is_at(path), there);
                if (put == Put::file)
                {
                    EXPECT_EQ(bytesAt(path), userBytes);
                }
                if (put == Put::program)
                {
                    EXPECT_TRUE(quor::test::still_answers(path, program));
                    ::close(program);
                }
                for (const std::string& p : {path, other, moved})
                    fs::remove(p);
            }
}

// A socket file that nobody answers on any more is taken over; one that another host
// still answers on is refused and left to it, working.
TEST_F(ExtensionHostTest, TakesOverSocketsLeftBehindButNotLiveOnes)
{
    // What an extension that was killed leaves: its sockets, and the lock files beside
    // them, free (this one is left without one).
    std::ofstream(dir + "/m.sock.lock");
    for (const char* name : {"/m.sock", "/p.sock"})
    {
        const int fd = socket_at(dir + name, false);
        ASSERT_GE(fd, 0) << name;
        ::close(fd);
    }
    startHost();
    EXPECT_EQ(message("first"), "ok:first");

    EXPECT_EQ(refusedStart(config()), refusal(dir + "/m.sock"));

    EXPECT_EQ(message("still"), "ok:still");
    const int fd = connect_to(dir + "/p.sock");
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(waitFor("A client attached to the packet flow"));
    ::close(fd);
}

// A path whose lock another extension holds is its, whatever is at the path: a listener,
// a socket bound but not listening yet, or nothing so far. The refused host touches
// neither of its paths (a socket left at its own one stays) and never connects to the held
// one: on a live packet socket that connection would become the packet client and cut off
// the real one.
TEST_F(ExtensionHostTest, APathWhoseLockIsHeldIsRefusedUntouchedAndNeverConnectedTo)
{
    enum class AtPath
    {
        listener,
        boundSocket,
        nothing,
    };
    for (const bool messageSide : {true, false})
        for (const AtPath at : {AtPath::listener, AtPath::boundSocket, AtPath::nothing})
        {
            auto c = config();
            std::string& held = messageSide ? c.messageSocketPath : c.packetSocketPath;
            const std::string own = messageSide ? c.packetSocketPath : c.messageSocketPath;
            held = dir + "/held.sock";
            SCOPED_TRACE(std::string(messageSide ? "message" : "packet") + " socket, "
                         + (at == AtPath::listener      ? "a listener"
                            : at == AtPath::boundSocket ? "a socket not listening yet"
                                                        : "nothing")
                         + " at the held path");
            const int lock = ::open((held + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
            const int sock = at == AtPath::nothing ? -1 : socket_at(held, at == AtPath::listener);
            ASSERT_TRUE(at == AtPath::nothing || sock >= 0);
            // A socket left at its own path, which a start that went on would take over.
            const int left = socket_at(own, false);
            ASSERT_GE(left, 0);
            ::close(left);

            EXPECT_EQ(refusedStart(c), refusal(held));
            if (at == AtPath::listener)
            {
                // A connection is queued on the listener when connect() returns.
                const int probe = ::accept4(sock, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                EXPECT_EQ(probe, -1) << "the refused host connected to the held socket";
                if (probe >= 0)
                    ::close(probe);
            }
            EXPECT_EQ(fs::is_socket(held), at != AtPath::nothing);
            EXPECT_TRUE(fs::is_socket(own));
            EXPECT_TRUE(lock_is_free(own));
            if (sock >= 0)
                ::close(sock);
            ::close(lock);
            fs::remove(held);
            fs::remove(own);
        }
}

// Two starts at once, at the worst moment: the first host has bound both its sockets and
// not listened yet when the second starts. The second is refused and its end removes nothing;
// the first then runs and answers on both sockets.
TEST_F(ExtensionHostTest, OfTwoStartingAtOnceTheOneHeldBeforeItListensRunsAndTheOtherIsRefused)
{
    makeHost();
    std::promise<void> held;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    host->setBeforeListenForTesting([&held, released] {
        held.set_value();
        released.wait_for(std::chrono::seconds(20));
    });
    auto first = std::async(std::launch::async, [this] { return host->start("LoopProvider"); });
    ASSERT_EQ(held.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Bound and not listening: what a connection took for a socket left behind.
    EXPECT_TRUE(fs::is_socket(dir + "/m.sock"));
    EXPECT_TRUE(fs::is_socket(dir + "/p.sock"));

    EXPECT_EQ(refusedStart(config()), refusal(dir + "/m.sock"));
    release.set_value();
    ASSERT_TRUE(first.get());
    ASSERT_TRUE(waitFor("The tunnel is up"));
    EXPECT_EQ(message("first"), "ok:first");
    const int fd = connect_to(dir + "/p.sock");
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(echoes(fd, 1));
    ::close(fd);
}

// A start refused on the packet socket of an extension that runs leaves that extension its
// packet client.
TEST_F(ExtensionHostTest, ARefusedStartLeavesTheRunningOnesPacketClientAttached)
{
    startHost();
    const int fd = connect_to(dir + "/p.sock");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(waitFor("A client attached to the packet flow"));
    ASSERT_TRUE(echoes(fd, 1));

    auto c = config();
    c.messageSocketPath = dir + "/other-m.sock";
    EXPECT_EQ(refusedStart(c), refusal(dir + "/p.sock"));
    EXPECT_FALSE(fs::exists(c.messageSocketPath));
    // A connection to the packet socket would have been accepted as the new client, and
    // this one closed, well before these round trips end (the table above sees that no
    // connection is made at all).
    EXPECT_EQ(message("after"), "ok:after");
    EXPECT_TRUE(echoes(fd, 2));
    EXPECT_TRUE(echoes(fd, 3));
    ::close(fd);
}

// What cannot be taken is said with the reason: a socket left in a folder the extension
// may not write, a lock file it cannot make there, and a link planted at the lock's path,
// which is never followed.
TEST_F(ExtensionHostTest, APathItCannotTakeIsReportedWithTheReason)
{
    const std::string ro = dir + "/read-only";
    const std::string elsewhere = dir + "/elsewhere";
    enum class Failing
    {
        removal, // "cannot remove the socket left at PATH: "
        lock,    // "cannot take the lock file PATH.lock: "
        bind,    // "cannot bind a socket at PATH: "
    };
    const struct
    {
        const char* name;
        bool lockFile;
        bool leftSocket;
        bool linkedLock;
        Failing failing;
        const char* reason;
    } cases[] = {
        {"a socket left in a folder it may not write", true, true, false, Failing::removal, "Permission denied"},
        {"no lock file in a folder it may not write", false, true, false, Failing::lock, "Permission denied"},
        {"a link at the lock's path", false, false, true, Failing::lock, "Too many levels of symbolic links"},
        {"a lock file but no socket in a folder it may not write", true, false, false, Failing::bind,
         "Permission denied"},
    };
    for (const bool messageSide : {true, false})
        for (const auto& k : cases)
        {
            SCOPED_TRACE(std::string(messageSide ? "message socket: " : "packet socket: ") + k.name);
            fs::remove_all(ro);
            fs::remove(elsewhere);
            fs::create_directory(ro);
            auto c = config();
            std::string& path = messageSide ? c.messageSocketPath : c.packetSocketPath;
            path = ro + "/s.sock";
            if (k.lockFile)
                std::ofstream(path + ".lock");
            if (k.leftSocket)
            {
                const int fd = socket_at(path, false);
                ASSERT_GE(fd, 0);
                ::close(fd);
            }
            if (k.linkedLock)
                fs::create_symlink(elsewhere, path + ".lock");
            else
                fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);

            std::string refused;
            {
                const WithoutFileOverrides asAnyUser;
                if (!k.linkedLock)
                {
                    const int probe = ::open((ro + "/probe").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                    ASSERT_LT(probe, 0) << "the test cannot make a folder its own process may not write";
                }
                const auto descriptors = open_descriptors();
                refused = refusedStart(c);
                EXPECT_EQ(opened_since(descriptors), std::vector<std::string>{});
            }
            EXPECT_EQ(refused, "Cannot start the extension: "
                                   + (k.failing == Failing::removal ? "cannot remove the socket left at " + path
                                      : k.failing == Failing::bind  ? "cannot bind a socket at " + path
                                                                    : "cannot take the lock file " + path + ".lock")
                                   + ": " + k.reason);
            EXPECT_EQ(fs::is_socket(path), k.leftSocket);
            // Nothing stays at the other path: refused at the packet socket's bind, the host
            // had bound the message socket, and its end removes it.
            EXPECT_EQ(what_is_at(messageSide ? c.packetSocketPath : c.messageSocketPath), "nothing");
            EXPECT_FALSE(fs::exists(elsewhere));
            fs::permissions(ro, fs::perms::owner_all);
        }
}

TEST_F(ExtensionHostTest, ACancelByTheProviderStopsTheTunnelAsAFailure)
{
    startHost();
    message("cancel");
    EXPECT_EQ(waitEnded(), 1);
    EXPECT_TRUE(
        waitFor("The provider cancelled the tunnel: The operation couldn’t be completed. (TestDomain error 7.)"));
    host.reset();
}

TEST_F(ExtensionHostTest, RefusesWhatItCannotStart)
{
    host = NEExtensionHost::make(
        config(), [](const std::string&) {}, [this](int status) { ended.set_value(status); });
    EXPECT_FALSE(host->start("NoSuchProvider"));
    host->processExit(1);
    EXPECT_EQ(waitEnded(), 1);
    host.reset();

    auto c = config();
    c.profilePath = dir + "/missing.ovpn";
    EXPECT_NE(refusedStart(c).find("cannot read " + dir + "/missing.ovpn"), std::string::npos);
}

// A socket path that names an ordinary file (the profile, mistyped) is refused, and the
// file is still there afterwards.
TEST_F(ExtensionHostTest, RefusesASocketPathThatNamesAnotherFile)
{
    for (const bool messageSide : {true, false})
    {
        auto c = config();
        (messageSide ? c.messageSocketPath : c.packetSocketPath) = c.profilePath;
        const std::string refusal = refusedStart(c);
        EXPECT_NE(refusal.find(c.profilePath + " is not a socket"), std::string::npos) << refusal;
        std::ifstream profile(c.profilePath);
        std::string text((std::istreambuf_iterator<char>(profile)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, "client\n") << (messageSide ? "message socket" : "packet socket");
        // Nor is anything left beside it.
        EXPECT_FALSE(std::filesystem::exists(c.profilePath + ".lock"));
    }
}

TEST_F(ExtensionHostTest, RefusesOnePathForBothSockets)
{
    auto c = config();
    c.packetSocketPath = std::filesystem::path(c.messageSocketPath).parent_path() / "."
                         / std::filesystem::path(c.messageSocketPath).filename();
    const std::string refusal = refusedStart(c);
    EXPECT_NE(refusal.find("the message socket and the packet socket need paths of their own"), std::string::npos)
        << refusal;
    EXPECT_FALSE(std::filesystem::exists(c.messageSocketPath));
}

// A program started in the extension's process while it runs (a script of the tunnel's,
// say) inherits none of its locks: the paths are free once the extension has ended, while
// that program runs on.
TEST_F(ExtensionHostTest, AProgramStartedWhileItRunsHoldsNoneOfItsPaths)
{
    startHost();
    pid_t child = -1;
    char sleepName[] = "sleep", seconds[] = "60";
    char* argv[] = {sleepName, seconds, nullptr};
    ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
    host->stop(NEProviderStopReason::userInitiated);
    EXPECT_EQ(waitEnded(), 0);
    host.reset();
    EXPECT_TRUE(lock_is_free(dir + "/m.sock"));
    EXPECT_TRUE(lock_is_free(dir + "/p.sock"));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

// A socket path must fit, with its end, in a socket address: one that does not, or none
// at all, is refused before anything is made; the longest that fits is used.
TEST_F(ExtensionHostTest, ASocketPathMustFitASocketAddress)
{
    constexpr std::size_t room = sizeof(sockaddr_un::sun_path);
    const auto pathOf = [&](std::size_t length) { return dir + "/" + std::string(length - dir.size() - 1, 's'); };
    // A lock file beside the empty path would be made in the working folder.
    const WorkingIn inTheFolder(dir);
    const auto before = entries_of(dir);
    for (const bool messageSide : {true, false})
        for (const std::string& path : {std::string(), pathOf(room), pathOf(room + 40)})
        {
            SCOPED_TRACE(std::string(messageSide ? "message socket, " : "packet socket, ")
                         + std::to_string(path.size()) + " characters");
            auto c = config();
            (messageSide ? c.messageSocketPath : c.packetSocketPath) = path;
            EXPECT_EQ(refusedStart(c), "Cannot start the extension: socket path too long or empty: " + path);
            EXPECT_EQ(entries_of(dir), before);
        }
    auto c = config();
    c.packetSocketPath = pathOf(room - 1);
    host = NEExtensionHost::make(
        c, [](const std::string&) {}, [this](int status) { ended.set_value(status); });
    ASSERT_TRUE(host->start("LoopProvider"));
    const int fd = connect_to(c.packetSocketPath);
    EXPECT_GE(fd, 0);
    ::close(fd);
}

// Whatever is at a socket path that is no socket is the user's: an ordinary file, a link
// (to a socket left behind, or to nothing), a FIFO, a folder. The start is refused before a
// lock file is made beside either path, and both paths stay as they were.
TEST_F(ExtensionHostTest, RefusesAPathThatNamesAnythingButASocketAndLeavesBothAsTheyWere)
{
    const std::string target = dir + "/target.sock";
    const struct
    {
        const char* name;
        std::function<void(const std::string&)> make;
    } kinds[] = {
        {"an ordinary file", [](const std::string& p) { std::ofstream(p) << "mine"; }},
        {"a link to a socket left behind",
         [&](const std::string& p) {
             ASSERT_TRUE(left_socket_at(target));
             fs::create_symlink(target, p);
         }},
        {"a link to nothing", [&](const std::string& p) { fs::create_symlink(dir + "/nowhere", p); }},
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"a folder", [](const std::string& p) { fs::create_directory(p); }},
    };
    for (const bool messageSide : {true, false})
        for (const auto& k : kinds)
        {
            SCOPED_TRACE(std::string(messageSide ? "message socket: " : "packet socket: ") + k.name);
            auto c = config();
            std::string& path = messageSide ? c.messageSocketPath : c.packetSocketPath;
            path = dir + "/thing";
            const std::string other = messageSide ? c.packetSocketPath : c.messageSocketPath;
            k.make(path);
            ASSERT_TRUE(left_socket_at(other));
            const std::string before = what_is_at(path), otherBefore = what_is_at(other),
                              targetBefore = what_is_at(target);

            EXPECT_EQ(refusedStart(c), "Cannot start the extension: " + path
                                           + " is not a socket; give the extension a path of its own for it in "
                                             "its host configuration");
            EXPECT_EQ(what_is_at(path), before);
            EXPECT_EQ(what_is_at(other), otherBefore);
            EXPECT_EQ(what_is_at(target), targetBefore);
            EXPECT_EQ(what_is_at(path + ".lock"), "nothing");
            EXPECT_EQ(what_is_at(other + ".lock"), "nothing");
            for (const std::string& p : {path, other, target})
                fs::remove_all(p);
        }
}

// A file that is no socket put at a path after the host checked it, before it binds there,
// is still refused and left as it is.
TEST_F(ExtensionHostTest, AFileThatAppearsBeforeTheBindIsStillRefused)
{
    const struct
    {
        const char* name;
        std::function<void(const std::string&)> make;
    } kinds[] = {
        {"an ordinary file", [](const std::string& p) { std::ofstream(p) << "mine"; }},
        {"a link to nothing", [&](const std::string& p) { fs::create_symlink(dir + "/nowhere", p); }},
        {"a FIFO", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }},
        {"a folder", [](const std::string& p) { fs::create_directory(p); }},
    };
    for (const bool messageSide : {true, false})
        for (const auto& k : kinds)
        {
            SCOPED_TRACE(std::string(messageSide ? "message socket: " : "packet socket: ") + k.name);
            auto c = config();
            const std::string path = messageSide ? c.messageSocketPath : c.packetSocketPath;
            const std::string other = messageSide ? c.packetSocketPath : c.messageSocketPath;
            std::string made;
            const auto descriptors = open_descriptors();
            const std::string refused = refusedStart(c, [&](NEExtensionHost& h) {
                h.setBeforeBindForTesting([&] {
                    k.make(path);
                    made = what_is_at(path);
                });
            });
            EXPECT_EQ(opened_since(descriptors), std::vector<std::string>{});
            EXPECT_EQ(refused, "Cannot start the extension: " + path
                                   + " is not a socket; give the extension a path of its own for it in its host "
                                     "configuration");
            EXPECT_NE(made, "nothing");
            EXPECT_EQ(what_is_at(path), made);
            // Nothing stays at the other path: refused at the packet socket's bind, the host
            // had bound the message socket, and its end removes it.
            EXPECT_EQ(what_is_at(other), "nothing");
            fs::remove_all(path);
        }
}

// A caller that drops a host whose start was refused, without ending it, must not keep
// the paths locked for the rest of its life.
TEST_F(ExtensionHostTest, AHostDroppedAfterARefusedStartLetsGoOfItsLocks)
{
    const int program = program_socket_at(dir + "/p.sock", SOCK_SEQPACKET, 8);
    ASSERT_GE(program, 0);
    {
        auto h = NEExtensionHost::make(config(), [](const std::string&) {}, [](int) {});
        ASSERT_FALSE(h->start("LoopProvider"));
        EXPECT_FALSE(lock_is_free(dir + "/m.sock"));
        EXPECT_FALSE(lock_is_free(dir + "/p.sock"));
    }
    EXPECT_TRUE(lock_is_free(dir + "/m.sock"));
    EXPECT_TRUE(lock_is_free(dir + "/p.sock"));
    ::close(program);
}

// A socket where another program answers is not one an extension left: whatever its type,
// and also with its backlog full, the start is refused before anything is bound or
// removed at either path, and the program keeps its socket and takes new clients.
TEST_F(ExtensionHostTest, ASocketWhereAnotherProgramAnswersIsRefusedAndKeepsWorking)
{
    const struct
    {
        const char* name;
        int type;
        bool backlogFull;
    } programs[] = {
        {"a packet listener", SOCK_SEQPACKET, false},
        {"a stream listener", SOCK_STREAM, false},
        {"a datagram socket", SOCK_DGRAM, false},
        {"a packet listener with its backlog full", SOCK_SEQPACKET, true},
        {"a stream listener with its backlog full", SOCK_STREAM, true},
    };
    for (const bool messageSide : {true, false})
        for (const auto& k : programs)
        {
            SCOPED_TRACE(std::string(messageSide ? "message socket: " : "packet socket: ") + k.name);
            auto c = config();
            std::string& path = messageSide ? c.messageSocketPath : c.packetSocketPath;
            path = dir + "/program.sock";
            const std::string other = messageSide ? c.packetSocketPath : c.messageSocketPath;
            const int program = program_socket_at(path, k.type, k.backlogFull ? 0 : 8);
            ASSERT_GE(program, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
            const auto client = [&] {
                const int fd = ::socket(AF_UNIX, k.type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
                return std::pair{fd, ok};
            };
            // A backlog of none holds one connection that is not accepted yet.
            const auto waiting = k.backlogFull ? client() : std::pair{-1, true};
            ASSERT_TRUE(waiting.second);
            ASSERT_TRUE(left_socket_at(other));
            const std::string before = what_is_at(path), otherBefore = what_is_at(other);
            const auto descriptors = open_descriptors();

            EXPECT_EQ(refusedStart(c), "Cannot start the extension: another program answers at " + path
                                           + "; stop it first, or give the extension other sockets in its host "
                                             "configuration");
            EXPECT_EQ(what_is_at(path), before);
            EXPECT_EQ(what_is_at(other), otherBefore);
            EXPECT_TRUE(lock_is_free(path));
            EXPECT_TRUE(lock_is_free(other));
            EXPECT_EQ(opened_since(descriptors), std::vector<std::string>{});
            // The host's question is a connection that has ended by the time the program
            // takes it.
            if (k.type != SOCK_DGRAM && !k.backlogFull)
            {
                const int asked = ::accept4(program, nullptr, nullptr, SOCK_CLOEXEC);
                ASSERT_GE(asked, 0);
                pollfd p{asked, POLLIN, 0};
                EXPECT_EQ(::poll(&p, 1, 10000), 1);
                char byte;
                EXPECT_EQ(::recv(asked, &byte, 1, MSG_DONTWAIT), 0);
                ::close(asked);
            }

            // The program still takes a new client on its socket.
            if (k.type == SOCK_DGRAM)
            {
                const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                EXPECT_EQ(::sendto(fd, "hi", 2, 0, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 2);
                char got[4] = {};
                EXPECT_EQ(::recv(program, got, sizeof got, 0), 2);
                ::close(fd);
            }
            else
            {
                for (int fd; (fd = ::accept4(program, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
                    ::close(fd);
                const auto fresh = client();
                EXPECT_TRUE(fresh.second) << std::strerror(errno);
                const int accepted = ::accept4(program, nullptr, nullptr, SOCK_CLOEXEC);
                EXPECT_GE(accepted, 0);
                if (accepted >= 0)
                    ::close(accepted);
                ::close(fresh.first);
            }
            if (waiting.first >= 0)
                ::close(waiting.first);
            ::close(program);
            for (const std::string& p : {path, other})
                fs::remove(p);
        }
}

// A socket this host may not connect to could have a program behind it: it is refused with
// the reason, not taken.
TEST_F(ExtensionHostTest, ASocketItCannotAskIsRefusedWithTheReason)
{
    for (const bool messageSide : {true, false})
    {
        SCOPED_TRACE(messageSide ? "message socket" : "packet socket");
        auto c = config();
        const std::string path = messageSide ? c.messageSocketPath : c.packetSocketPath;
        ASSERT_TRUE(left_socket_at(path));
        ASSERT_EQ(::chmod(path.c_str(), 0), 0);
        const std::string before = what_is_at(path);
        std::string refused;
        {
            const WithoutFileOverrides asAnyUser;
            refused = refusedStart(c);
        }
        EXPECT_EQ(refused, "Cannot start the extension: cannot tell whether another program answers at " + path
                               + ": Permission denied");
        EXPECT_EQ(what_is_at(path), before);
        fs::remove(path);
    }
}

// One file named two ways for both sockets is refused as such, with nothing else running,
// and nothing is bound there.
TEST_F(ExtensionHostTest, OneFileNamedTwoWaysForBothSocketsIsRefused)
{
    fs::create_directory(dir + "/sub");
    fs::create_directory_symlink(dir, dir + "/alias");
    const std::string socket = dir + "/m.sock";
    const WorkingIn inTheFolder(dir);
    const struct
    {
        const char* name;
        std::string packetPath;
    } names[] = {
        {"the same text", socket},
        {"a relative path", "m.sock"},
        {"a path through a linked folder", dir + "/alias/m.sock"},
        {"a path with ..", dir + "/sub/../m.sock"},
    };
    for (const auto& n : names)
    {
        SCOPED_TRACE(n.name);
        auto c = config();
        c.messageSocketPath = socket;
        c.packetSocketPath = n.packetPath;
        EXPECT_EQ(refusedStart(c), "Cannot start the extension: the message socket and the packet socket need paths "
                                   "of their own: "
                                       + socket + " and " + n.packetPath + " name the same file");
        EXPECT_EQ(what_is_at(socket), "nothing");
        EXPECT_TRUE(lock_is_free(socket));
    }
}

// A lock file an extension run as root made (under a strict umask, too) does not shut out
// the folder's owner afterwards: it is readable by all, and reading is all a lock needs.
TEST_F(ExtensionHostTest, ALockFileMadeByRootLetsAnotherUserIn)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make the lock files and hand them to another user";
    const mode_t umask = ::umask(077);
    makeHost();
    const bool started = host->start("LoopProvider");
    ::umask(umask);
    ASSERT_TRUE(started);
    ASSERT_TRUE(waitFor("The tunnel is up"));
    host->stop(NEProviderStopReason::userInitiated);
    EXPECT_EQ(waitEnded(), 0);
    host.reset();
    constexpr uid_t nobody = 65534;
    for (const char* name : {"/m.sock.lock", "/p.sock.lock"})
    {
        struct stat st = {};
        ASSERT_EQ(::stat((dir + name).c_str(), &st), 0) << name;
        // Opened up for reading, and nothing else changed.
        EXPECT_EQ(st.st_mode & 07777, 0644u) << name;
        // As another user made it.
        ASSERT_EQ(::chown((dir + name).c_str(), nobody, nobody), 0) << name;
    }

    ended = std::promise<int>();
    {
        std::lock_guard lock(mutex);
        lines.clear();
    }
    // Root may take another user's lock file, and leaves its mode to its owner.
    ASSERT_EQ(::chmod((dir + "/m.sock.lock").c_str(), 0600), 0);
    startHost();
    host->stop(NEProviderStopReason::userInitiated);
    EXPECT_EQ(waitEnded(), 0);
    host.reset();
    struct stat st = {};
    ASSERT_EQ(::stat((dir + "/m.sock.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::chmod((dir + "/m.sock.lock").c_str(), 0644), 0);

    ended = std::promise<int>();
    {
        std::lock_guard lock(mutex);
        lines.clear();
    }
    {
        const WithoutFileOverrides asTheFoldersOwner;
        makeHost();
        EXPECT_TRUE(host->start("LoopProvider"));
    }
    std::lock_guard lock(mutex);
    EXPECT_FALSE(lines.empty() || lines.front().find("Cannot start") != std::string::npos) << join(lines);
}

// A FIFO, a device or a folder planted at a lock's path is no lock file: refused with the
// reason, and the FIFO holds the start up no longer than it takes to open it.
TEST_F(ExtensionHostTest, ALockPathThatIsNoFileIsRefused)
{
    enum class Planted
    {
        fifo,
        device,
        folder,
    };
    for (const bool messageSide : {true, false})
        for (const Planted planted : {Planted::fifo, Planted::device, Planted::folder})
        {
            SCOPED_TRACE(std::string(messageSide ? "message socket: " : "packet socket: ")
                         + (planted == Planted::fifo ? "a FIFO" : planted == Planted::device ? "a device" : "a folder"));
            auto c = config();
            const std::string lockPath = (messageSide ? c.messageSocketPath : c.packetSocketPath) + ".lock";
            if (planted == Planted::fifo)
                ASSERT_EQ(::mkfifo(lockPath.c_str(), 0600), 0);
            else if (planted == Planted::folder)
                fs::create_directory(lockPath);
            // The device that reads as empty, where the test may make one.
            else if (::mknod(lockPath.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) != 0)
                continue;
            const auto descriptors = open_descriptors();
            auto refused = std::async(std::launch::async, [c] { return refusedStart(c); });
            if (refused.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            {
                ADD_FAILURE() << "the start waits on the lock's path";
                // Lets an open that waits for a writer go on.
                const int writer = ::open(lockPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                refused.wait();
                if (writer >= 0)
                    ::close(writer);
            }
            EXPECT_EQ(refused.get(), "Cannot start the extension: cannot take the lock file " + lockPath + ": "
                                         + (planted == Planted::folder ? "Is a directory" : "it is not a regular file"));
            EXPECT_EQ(opened_since(descriptors), std::vector<std::string>{});
            fs::remove_all(lockPath);
        }
}

// A socket file nobody answers on is taken over at both paths, whatever its type, and also
// one still bound by a program that does not listen on it.
struct SilentSocket
{
    const char* name;
    int type;
    bool keptOpen;
};

class ExtensionHostTakesOver : public ExtensionHostTest, public ::testing::WithParamInterface<SilentSocket>
{
};

TEST_P(ExtensionHostTakesOver, ASocketNobodyAnswersOn)
{
    std::vector<int> kept;
    for (const char* name : {"/m.sock", "/p.sock"})
    {
        const int fd = GetParam().keptOpen ? socket_at(dir + name, false) : program_socket_at(dir + name, GetParam().type, 8);
        ASSERT_GE(fd, 0);
        if (GetParam().keptOpen)
            kept.push_back(fd);
        else
            ::close(fd);
    }
    startHost();
    EXPECT_EQ(message("taken"), "ok:taken");
    const int fd = connect_to(dir + "/p.sock");
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(echoes(fd, 1));
    ::close(fd);
    for (const int k : kept)
        ::close(k);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ExtensionHostTakesOver,
                         ::testing::Values(SilentSocket{"PacketSocketLeftBehind", SOCK_SEQPACKET, false},
                                           SilentSocket{"StreamSocketLeftBehind", SOCK_STREAM, false},
                                           SilentSocket{"DatagramSocketLeftBehind", SOCK_DGRAM, false},
                                           SilentSocket{"PacketSocketBoundButNotListening", SOCK_SEQPACKET, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ExtensionHostConfiguration, ReadsKeysAndResolvesRelativePaths)
{
    std::string error;
    const auto c = NEExtensionHostConfiguration::parse("# demo\n"
                                                       "profile demo.ovpn\n"
                                                       "credentials /abs/creds  \n"
                                                       "app-group group.a b\n"
                                                       "timeout 60\n"
                                                       "packet-socket p.sock # the flow\n"
                                                       "message-socket m.sock\n"
                                                       "provider-class PacketTunnelProvider\n"
                                                       "darwin-notification RESUMED\n"
                                                       "darwin-notification OTHER\n",
                                                       "/base", &error);
    ASSERT_TRUE(c) << error;
    EXPECT_EQ(c->profilePath, "/base/demo.ovpn");
    EXPECT_EQ(c->credentialsPath, "/abs/creds");
    EXPECT_EQ(c->appGroup, "group.a b");
    EXPECT_EQ(c->timeout, 60);
    EXPECT_EQ(c->packetSocketPath, "/base/p.sock");
    EXPECT_EQ(c->providerClass, "PacketTunnelProvider");
    EXPECT_EQ(c->darwinNotifications, (std::vector<std::string>{"RESUMED", "OTHER"}));
}

TEST(ExtensionHostConfiguration, RefusesWhatItDoesNotUnderstand)
{
    const std::string required = "profile a\ncredentials b\npacket-socket c\nmessage-socket d\n";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {required + "colour blue\n", "line 5: unknown key colour"},
        {required + "timeout\n", "line 5: no value for timeout"},
        {required + "timeout 0\n", "line 5: the time-out must be a whole number of seconds from 1 to 86400"},
        {required + "timeout 5s\n", "line 5: the time-out must be a whole number of seconds from 1 to 86400"},
        {required + "timeout 99999999999999999999\n",
         "line 5: the time-out must be a whole number of seconds from 1 to 86400"},
        {"credentials b\npacket-socket c\nmessage-socket d\n", "no profile given"},
        {"profile a\ncredentials b\npacket-socket c\n", "no message-socket given"},
    };
    for (const auto& [text, why] : cases)
    {
        std::string error;
        EXPECT_FALSE(NEExtensionHostConfiguration::parse(text, "/", &error)) << text;
        EXPECT_EQ(error, why);
    }
}

TEST(ExtensionHostConfiguration, ThePropertyListNamesTheProviderClass)
{
    const NSDictionary classes{{NEPacketTunnelExtensionPoint, "Mod.Provider"}};
    const NSDictionary ne{{"NEProviderClasses", classes}};
    EXPECT_EQ(NEPrincipalProviderClass({{"NetworkExtension", ne}}), "Mod.Provider");
    EXPECT_EQ(NEPrincipalProviderClass({}), std::nullopt);
    EXPECT_EQ(NEPrincipalProviderClass({{"NetworkExtension", "text"}}), std::nullopt);
    EXPECT_EQ(NEPrincipalProviderClass({{"NetworkExtension", NSDictionary{{"NEProviderClasses", NSDictionary{}}}}}),
              std::nullopt);
}

TEST(ExtensionHostSettings, ReadAsOneLine)
{
    NEPacketTunnelNetworkSettings s("203.0.113.5");
    s.ipv4Settings = NEIPv4Settings{{"10.8.0.2"}, {"255.255.255.0"}, {NEIPv4Route::defaultRoute()}, {}};
    s.ipv4Settings->includedRoutes[0]->gatewayAddress = "10.8.0.1";
    s.ipv6Settings = NEIPv6Settings{{"fd00::2"}, {64}, {}, {}};
    s.dnsSettings = NEDNSSettings{{"10.8.0.1", "10.8.0.3"}, {"example.com"}};
    s.MTU = 1500;
    EXPECT_EQ(NEExtensionHost::describe(s),
              "remote 203.0.113.5; IPv4 10.8.0.2/255.255.255.0; IPv4 routes 0.0.0.0/0.0.0.0 via 10.8.0.1; "
              "IPv6 fd00::2/64; DNS 10.8.0.1, 10.8.0.3 search example.com; MTU 1500");
    EXPECT_EQ(NEExtensionHost::describe(NEPacketTunnelNetworkSettings("0.0.0.0")),
              "remote 0.0.0.0; no addresses, routes or DNS");
}

} // namespace
