// Connection events: the core's reports of each step and failure of a connection, handed
// to the event sink of the client options and from there to the application.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/foundation/rc.hpp"

namespace quor::ClientEvent {

// Defines the event types and the classes that carry them from the core to the application. A
// creator builds the class for what happened and passes it to Queue::add_event(); the receiver
// reads it through Base, with name() and render() for the text and is_error() and is_fatal() for
// the severity. Severity rests on the order of the enum alone, so a new type has to go into the
// right range. The values also index the name table behind event_name(), which must be extended at
// the same position.
enum Type : std::int32_t
{
    DISCONNECTED = 0,
    CONNECTED,
    RECONNECTING,
    AUTH_PENDING,
    RESOLVE,
    WAIT,
    WAIT_PROXY,
    CONNECTING,
    GET_CONFIG,
    ASSIGN_IP,
    ADD_ROUTES,
    ECHO_OPT, // "ECHO"; <termios.h> takes the plain name as a macro
    INFO,
    WARN,
    PAUSE,
    RESUME,
    RELAY,
    COMPRESSION_ENABLED,
    UNSUPPORTED_FEATURE,

    // From here on an event reports an error...
    TRANSPORT_ERROR,
    TUN_ERROR,
    CLIENT_RESTART,

    // ...and from here on the error ends the connection.
    AUTH_FAILED,
    CERT_VERIFY_FAIL,
    TLS_VERSION_MIN,
    CLIENT_HALT,
    CLIENT_SETUP,
    TUN_HALT,
    CONNECTION_TIMEOUT,
    INACTIVE_TIMEOUT,
    DYNAMIC_CHALLENGE,
    PROXY_NEED_CREDS,
    PROXY_ERROR,
    TUN_SETUP_FAILED,
    TUN_IFACE_CREATE,
    TUN_IFACE_DISABLED,
    EPKI_ERROR,
    EPKI_INVALID_ALIAS,
    RELAY_ERROR,

    // Has to stay last: it is the number of types and sets the size of the name table.
    N_TYPES
};

// Both limits are inclusive and the fatal range lies inside the error range: CLIENT_RESTART is an
// error but not fatal, AUTH_FAILED is both. Inserting a type before either limit does not disturb
// them, since they refer to enumerators and not to numbers.
inline constexpr Type ERROR_START = TRANSPORT_ERROR;
inline constexpr Type FATAL_ERROR_START = AUTH_FAILED;

// "DISCONNECTED" ... "RELAY_ERROR"; "UNKNOWN_EVENT_TYPE" outside the table.
const char* event_name(Type type) noexcept;

// The reference count is the thread-safe one, so an event can be created on one thread and
// released on another. The type is fixed at construction.
class Base : public RC<thread_safe_refcount>
{
  public:
    using Ptr = RCPtr<Base>;

    explicit Base(Type type) noexcept : type_(type) {}
    // Events are held through Base::Ptr, so the derived class's strings are freed only if the
    // destructor is virtual.
    virtual ~Base() = default;

    // The default is for events whose name says everything; an empty result means there is no
    // further detail.
    virtual std::string render() const { return std::string(); }

    Type id() const noexcept { return type_; }
    const char* name() const noexcept { return event_name(type_); }
    bool is_error() const noexcept { return type_ >= ERROR_START; }
    bool is_fatal() const noexcept { return type_ >= FATAL_ERROR_START; }

  private:
    Type type_;
};

// An event whose whole detail is one text given at construction. render() returns it unchanged, so
// a receiver needs no knowledge of the derived class.
class ReasonBase : public Base
{
  public:
    // Taken by value and moved, so a temporary string reaches the member without a copy.
    ReasonBase(Type type, std::string reason) : Base(type), reason_(std::move(reason)) {}

    std::string render() const override { return reason_; }
    const std::string& reason() const noexcept { return reason_; }

  private:
    std::string reason_;
};

// One class per event type, so that a creator names what happened, not a number.
#define QUOR_CLIENT_EVENT(C, T)                                                                                        \
    struct C : public Base                                                                                             \
    {                                                                                                                  \
        C() noexcept : Base(T) {}                                                                                      \
    }
// The constructor is explicit, so a plain string does not turn into an event unnoticed. As with
// the macro above, the semicolon comes from the place of use.
#define QUOR_CLIENT_REASON_EVENT(C, T)                                                                                 \
    struct C : public ReasonBase                                                                                       \
    {                                                                                                                  \
        explicit C(std::string reason) : ReasonBase(T, std::move(reason)) {}                                           \
    }

// Each line ties a class to its enum value, and the macro chosen decides whether the creator has
// to supply a reason. CLIENT_SETUP and CONNECTED have hand-written classes further down, because
// their text is put together from several parts.
QUOR_CLIENT_EVENT(Disconnected, DISCONNECTED);
QUOR_CLIENT_EVENT(Reconnecting, RECONNECTING);
QUOR_CLIENT_REASON_EVENT(AuthPending, AUTH_PENDING);
QUOR_CLIENT_EVENT(Resolve, RESOLVE);
QUOR_CLIENT_EVENT(Wait, WAIT);
QUOR_CLIENT_EVENT(WaitProxy, WAIT_PROXY);
QUOR_CLIENT_EVENT(Connecting, CONNECTING);
QUOR_CLIENT_EVENT(GetConfig, GET_CONFIG);
QUOR_CLIENT_EVENT(AssignIP, ASSIGN_IP);
QUOR_CLIENT_EVENT(AddRoutes, ADD_ROUTES);
// The enumerator is ECHO_OPT, but name() still returns "ECHO" from the table.
QUOR_CLIENT_REASON_EVENT(Echo, ECHO_OPT);
QUOR_CLIENT_REASON_EVENT(Info, INFO);
QUOR_CLIENT_REASON_EVENT(Warn, WARN);
QUOR_CLIENT_REASON_EVENT(Pause, PAUSE);
QUOR_CLIENT_EVENT(Resume, RESUME);
QUOR_CLIENT_EVENT(Relay, RELAY);
QUOR_CLIENT_REASON_EVENT(CompressionEnabled, COMPRESSION_ENABLED);
QUOR_CLIENT_REASON_EVENT(TransportError, TRANSPORT_ERROR);
QUOR_CLIENT_REASON_EVENT(TunError, TUN_ERROR);
QUOR_CLIENT_REASON_EVENT(ClientRestart, CLIENT_RESTART);
QUOR_CLIENT_REASON_EVENT(AuthFailed, AUTH_FAILED);
QUOR_CLIENT_REASON_EVENT(CertVerifyFail, CERT_VERIFY_FAIL);
QUOR_CLIENT_EVENT(TLSVersionMinFail, TLS_VERSION_MIN);
QUOR_CLIENT_REASON_EVENT(ClientHalt, CLIENT_HALT);
QUOR_CLIENT_REASON_EVENT(TunHalt, TUN_HALT);
QUOR_CLIENT_EVENT(ConnectionTimeout, CONNECTION_TIMEOUT);
QUOR_CLIENT_EVENT(InactiveTimeout, INACTIVE_TIMEOUT);
QUOR_CLIENT_REASON_EVENT(DynamicChallenge, DYNAMIC_CHALLENGE);
QUOR_CLIENT_REASON_EVENT(ProxyNeedCreds, PROXY_NEED_CREDS);
QUOR_CLIENT_REASON_EVENT(ProxyError, PROXY_ERROR);
QUOR_CLIENT_REASON_EVENT(TunSetupFailed, TUN_SETUP_FAILED);
QUOR_CLIENT_REASON_EVENT(TunIfaceCreate, TUN_IFACE_CREATE);
QUOR_CLIENT_REASON_EVENT(TunIfaceDisabled, TUN_IFACE_DISABLED);
QUOR_CLIENT_REASON_EVENT(EpkiError, EPKI_ERROR);
QUOR_CLIENT_REASON_EVENT(EpkiInvalidAlias, EPKI_INVALID_ALIAS);
QUOR_CLIENT_REASON_EVENT(RelayError, RELAY_ERROR);

#undef QUOR_CLIENT_EVENT
#undef QUOR_CLIENT_REASON_EVENT

// A set-up failure reported without running the event loop: "status: message", or
// whichever of the two is not empty.
struct ClientSetup : public ReasonBase
{
    ClientSetup(const std::string& status, const std::string& message)
        : ReasonBase(CLIENT_SETUP, make_reason(status, message))
    {}

  private:
    // Static because it runs while the base class is being initialized, before there is a complete
    // object to call it on. Status "CREDS" and message "missing" give "CREDS: missing".
    static std::string make_reason(const std::string& status, const std::string& message)
    {
        if (!status.empty() && !message.empty())
            return status + ": " + message;
        // At least one of the two is empty here, so joining them yields the other without a stray
        // separator; two empty strings give an empty reason.
        return status + message;
    }
};

// The details of an established connection. The constructor sets only the type; the creator fills
// in the fields before handing the event on, since a receiver may render it at once.
struct Connected : public Base
{
    Connected() noexcept : Base(CONNECTED) {}

    // The form is user@host:port (server_ip) via client_ip/proto on tun_name/ip4/ip6 gw=[gw4/gw6].
    // An empty user also drops the '@'; other empty fields keep their separators.
    std::string render() const override;

    std::string user;
    std::string server_host;
    std::string server_port;
    std::string server_proto;
    std::string server_ip;
    std::string vpn_ip4;
    std::string vpn_ip6;
    std::string vpn_gw4;
    std::string vpn_gw6;
    std::string client_ip;
    std::string tun_name;
};

// The sink every event goes to.
class Queue : public RC<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<Queue>;
    virtual ~Queue() = default;
    // The pointer is passed by value, so a sink can keep the event after the call returns. The
    // queue's own reference count is not thread-safe, unlike that of the events.
    virtual void add_event(Base::Ptr event) = 0;
};

} // namespace quor::ClientEvent
