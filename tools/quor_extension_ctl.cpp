// quor_extension_ctl: the other ends of the extension host's two sockets, for the demo
// and for trying the extension by hand. It plays the containing app (its saved
// credentials, app messages) and the system's network stack (ICMP echo requests into the
// tunnel, timed replies).
//
//   quor_extension_ctl credentials USERNAME PASSWORD FILE
//       writes the keyed archive of {"username", "password"} that the provider
//       configuration carries
//
//   quor_extension_ctl message SOCKET TEXT [--timeout-ms N]
//       sends TEXT as one app message and prints the reply
//   quor_extension_ctl ping SOCKET --src ADDR --dst ADDR [--count N] [--interval-ms N]
//                                  [--timeout-ms N]
//       sends echo requests through the packet flow and prints each round trip; exits 1
//       unless all N were sent and answered (the packet flow may go away before the last)
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fstream>

#include "core/foundation/number.hpp"
#include "platform/Foundation/ns_keyed_archiver.hpp"
#include "tests/support/server/icmp_echo.hpp"
#include "tools/packet_socket.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint16_t ping_identifier = 0x5154;
constexpr std::size_t max_reply = 64 * 1024;

const char* const usage_text =
    "usage: quor_extension_ctl credentials USERNAME PASSWORD FILE\n"
    "       quor_extension_ctl message SOCKET TEXT [--timeout-ms N]\n"
    "       quor_extension_ctl ping SOCKET --src ADDR --dst ADDR [--count N] [--interval-ms N]"
    " [--timeout-ms N]\n"
    "       quor_extension_ctl --help\n";

int usage(const std::string& why)
{
    std::cerr << "quor_extension_ctl: " << why << "\n" << usage_text << "(quor_extension_ctl --help says more)\n";
    return 2;
}

int help()
{
    std::cout << usage_text
              << "\n"
                 "The other ends of the extension host's two sockets, for trying the extension by\n"
                 "hand: the containing app's (its saved credentials, app messages) and the system's\n"
                 "network stack's (echo requests into the tunnel, timed replies).\n"
                 "\n"
                 "  credentials   writes the keyed archive of the username and password that the\n"
                 "                host configuration's \"credentials\" line names\n"
                 "  message       sends TEXT as one app message to the host's message socket and\n"
                 "                prints the reply, e.g. '{\"action\":\"VPNSTATUS\"}'\n"
                 "                (--timeout-ms: how long to wait for it, default 10000)\n"
                 "  ping          sends ICMP echo requests from --src to --dst through the host's\n"
                 "                packet socket and prints each round trip (--count default 4,\n"
                 "                --interval-ms 200, --timeout-ms per request 1000); it exits\n"
                 "                with 1 when a request went unanswered or the packet flow went\n"
                 "                away before all were sent\n"
                 "  --help        this text\n";
    return 0;
}

int connect_to(const std::string& path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits for one message until the deadline; nullopt on time-out or a closed socket.
std::optional<std::vector<unsigned char>> receive(int fd, Clock::time_point deadline, bool* closed = nullptr)
{
    return quor::tools::receive_message(fd, deadline, max_reply, closed);
}

// An option that takes a number, and where its value goes.
struct NumberOption
{
    const char* name;
    long lo, hi;
    long* value;
};

const NumberOption* find_option(const std::string& name, std::span<const NumberOption> options)
{
    for (const NumberOption& o : options)
        if (name == o.name)
            return &o;
    return nullptr;
}

// Stores the option's value and returns "", or returns why it is refused. Digits only,
// from lo to hi: strtol would read '' as 0 and skip the space of ' 3' and the sign of
// '+3', so a value typed wrong (or a shell variable left empty) would pass as another
// number than was meant.
std::string read_number(const NumberOption& o, const char* text)
{
    unsigned long v = 0;
    if (quor::parse_number(std::string_view(text), v) && v >= static_cast<unsigned long>(o.lo) &&
        v <= static_cast<unsigned long>(o.hi))
    {
        *o.value = static_cast<long>(v);
        return "";
    }
    return std::string("bad value for ") + o.name + ": '" + text + "' (a number from " + std::to_string(o.lo) +
           " to " + std::to_string(o.hi) + ")";
}

int credentials(int argc, char** argv)
{
    if (argc != 5)
        return usage("credentials needs a username, a password and a file");
    platform::NSErrorPtr error;
    const auto archive = platform::NSKeyedArchiver::archivedDataWithRootObject(
        platform::NSDictionary{{"username", argv[2]}, {"password", argv[3]}}, true, &error);
    if (!archive)
    {
        std::cerr << "cannot archive the credentials: " << (error ? error->localizedDescription() : "") << "\n";
        return 1;
    }
    std::ofstream out(argv[4], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(archive->data()), static_cast<std::streamsize>(archive->size()));
    if (!out.flush())
    {
        std::cerr << "cannot write " << argv[4] << "\n";
        return 1;
    }
    return 0;
}

int message(int argc, char** argv)
{
    if (argc < 4)
        return usage("message needs a socket and a text");
    long timeout_ms = 10000;
    for (int i = 4; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a != "--timeout-ms")
            return usage("unknown option " + a);
        if (i + 1 >= argc)
            return usage("missing value for " + a);
        if (const std::string why = read_number({"--timeout-ms", 1, 600000, &timeout_ms}, argv[++i]); !why.empty())
            return usage(why);
    }
    const int fd = connect_to(argv[2]);
    if (fd < 0)
    {
        std::cerr << "cannot connect to " << argv[2] << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    const std::string text = argv[3];
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
    {
        ::close(fd);
        std::cerr << "cannot send the message\n";
        return 1;
    }
    const auto reply = receive(fd, Clock::now() + std::chrono::milliseconds(timeout_ms));
    ::close(fd);
    if (!reply)
    {
        std::cerr << "no reply within " << timeout_ms << " ms\n";
        return 1;
    }
    std::cout << std::string(reply->begin(), reply->end()) << "\n";
    return 0;
}

int ping(int argc, char** argv)
{
    if (argc < 3)
        return usage("ping needs a socket");
    std::string src, dst;
    long count = 4, interval_ms = 200, timeout_ms = 1000;
    const NumberOption numbers[] = {{"--count", 1, 1000, &count},
                                    {"--interval-ms", 0, 60000, &interval_ms},
                                    {"--timeout-ms", 1, 60000, &timeout_ms}};
    for (int i = 3; i < argc; ++i)
    {
        const std::string a = argv[i];
        const NumberOption* number = find_option(a, numbers);
        if (a != "--src" && a != "--dst" && number == nullptr)
            return usage("unknown option " + a);
        if (i + 1 >= argc)
            return usage("missing value for " + a);
        const char* v = argv[++i];
        if (number == nullptr)
            (a == "--src" ? src : dst) = v;
        else if (const std::string why = read_number(*number, v); !why.empty())
            return usage(why);
    }
    if (src.empty() || dst.empty())
        return usage("ping needs --src and --dst");
    const int fd = connect_to(argv[2]);
    if (fd < 0)
    {
        std::cerr << "cannot connect to " << argv[2] << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    long sent_count = 0, received = 0;
    for (long seq = 1; seq <= count; ++seq)
    {
        const auto s = static_cast<std::uint16_t>(seq);
        const auto request = quor::test::icmp_echo_request(src, dst, ping_identifier, s);
        if (request.empty())
        {
            ::close(fd);
            return usage("addresses that make no echo request");
        }
        const auto sent = Clock::now();
        const auto deadline = sent + std::chrono::milliseconds(timeout_ms);
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0)
        {
            std::cout << "ping " << seq << ": the packet flow is gone\n";
            break;
        }
        ++sent_count;
        bool answered = false, closed = false;
        while (auto packet = receive(fd, deadline, &closed))
        {
            if (quor::test::is_icmp_echo_reply(*packet, ping_identifier, s))
            {
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
                char line[128];
                std::snprintf(line, sizeof line, "ping %ld: reply from %s in %.2f ms", seq, dst.c_str(), ms);
                std::cout << line << "\n" << std::flush;
                answered = true;
                ++received;
                break;
            }
        }
        if (closed)
        {
            std::cout << "ping " << seq << ": the packet flow is gone\n";
            break;
        }
        if (!answered)
            std::cout << "ping " << seq << ": no reply within " << timeout_ms << " ms\n" << std::flush;
        if (seq < count && interval_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
    }
    ::close(fd);
    // A script that pings to see whether the tunnel carries packets reads the status.
    std::cout << sent_count << " sent, " << received << " answered";
    if (received < sent_count)
        std::cout << ", " << sent_count - received << " unanswered";
    if (sent_count < count)
        std::cout << ", " << count - sent_count << " not sent";
    std::cout << "\n";
    return received == count ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage("no command");
    const std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help")
        return help();
    if (command == "credentials")
        return credentials(argc, argv);
    if (command == "message")
        return message(argc, argv);
    if (command == "ping")
        return ping(argc, argv);
    return usage("unknown command " + command);
}
