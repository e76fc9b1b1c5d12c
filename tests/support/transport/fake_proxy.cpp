// The scripted proxy's connections: each reads requests and plays the script.
#include "tests/support/transport/fake_proxy.hpp"

#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quor::test {

namespace {

// Checked only after the search for the end of the header. A pending buffer of exactly 65536 bytes
// still gets one more read of up to 4096.
constexpr std::size_t MAX_REQUEST = 65536;
constexpr char END_OF_HEADER[] = "\r\n\r\n";

// Loops because send() may take only part of the data. MSG_NOSIGNAL turns a peer that has gone
// into a false return instead of a SIGPIPE that would end the test process.
bool send_all(int fd, const char* data, std::size_t size)
{
    while (size)
    {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

} // namespace

// Each line in headers must bring its own "\r\n"; the one added after them is the empty line that
// ends the header. No Content-Length is added, so a reply with a body has to state it in headers.
std::string http_reply(int status, const std::string& reason, const std::string& headers, const std::string& body)
{
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + headers + "\r\n" + body;
}

void FakeProxy::script(Exchange exchange)
{
    std::lock_guard<std::mutex> lock(mutex_);
    script_.push_back(std::move(exchange));
}

std::vector<std::string> FakeProxy::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

// The script is one queue for the whole proxy: connections served at the same time take exchanges
// from the same front, under the lock.
bool FakeProxy::next_exchange(Exchange& exchange)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (script_.empty())
        return false;
    exchange = std::move(script_.front());
    script_.pop_front();
    return true;
}

// Bytes past the header stay in pending for the next call or the tunnel. With "GET /
// HTTP/1.1\r\n\r\nab", end is 14, request gets 18 bytes and pending keeps "ab".
bool FakeProxy::read_request(int fd, std::string& pending, std::string& request)
{
    for (;;)
    {
        const std::size_t end = pending.find(END_OF_HEADER);
        if (end != std::string::npos)
        {
            request = pending.substr(0, end + 4);
            pending.erase(0, end + 4);
            // Locked only for the recording, so a connection waiting for bytes never blocks
            // script() or requests().
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
            return true;
        }
        if (pending.size() > MAX_REQUEST)
            return false;
        while (!readable(fd))
            if (stopping())
                return false;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            return false;
        pending.append(buf, std::size_t(n));
    }
}

void FakeProxy::serve(int fd)
{
    std::string pending, request;
    Exchange exchange;
    bool open = true;
    // The request is recorded before an exchange is taken, so one that finds the script empty
    // still shows up in requests() and gets no reply.
    while (open && !stopping() && read_request(fd, pending, request) && next_exchange(exchange))
    {
        // A 10-byte reply with piece 4 goes out as 4, 4 and 2 bytes. An empty reply with piece 0
        // makes the step 0, but the loop below is then never entered.
        const std::size_t piece = exchange.piece ? exchange.piece : exchange.reply.size();
        for (std::size_t at = 0; at < exchange.reply.size() && open; at += piece)
        {
            open = send_all(fd, exchange.reply.data() + at, std::min(piece, exchange.reply.size() - at));
            if (exchange.piece)
                ::usleep(1000);
        }
        if (exchange.then == Then::AWAIT_REQUEST)
            continue;
        if (exchange.then == Then::TUNNEL && open)
        {
            // Whatever the client sent right behind its request header was already read into
            // pending, so it is echoed before anything newer.
            if (!pending.empty())
                send_all(fd, pending.data(), pending.size());
            char buf[4096];
            while (!stopping())
            {
                if (!readable(fd))
                    continue;
                const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
                if (n <= 0 || !send_all(fd, buf, std::size_t(n)))
                    break;
            }
        }
        else if (exchange.then == Then::HOLD)
        {
            char buf[4096];
            // Input is read and dropped, which is how the client's close gets noticed while
            // nothing is sent.
            while (!stopping())
                if (readable(fd) && ::recv(fd, buf, sizeof(buf), 0) <= 0)
                    break;
        }
        open = false;
    }
}

} // namespace quor::test
