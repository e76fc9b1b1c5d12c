// Passwords leave no copy behind in memory that is freed: the adapter's copy of the
// credentials object, the password written at every key negotiation (as it is, or in a
// static-challenge answer), the proxy password in NTLM's UTF-16 form, the provider's
// start settings and the keyed archive they are decoded from (also one refused after
// its password was read, or one giving the password twice), and the archive the
// containing app writes. The connections
// run against the loopback test server, directly or through squid demanding NTLM, with
// a renegotiation from the server; every block freed on the connection's thread, and on
// the test's thread while it hands over the credentials, starts the provider or writes
// or reads an archive, is searched, whether operator delete, free() or a shrinking
// realloc() gives it back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/foundation/base64.hpp"
#include "platform/Darwin/process_exit.hpp"
#include "platform/Foundation/ns_keyed_archiver.hpp"
#include "tests/adapter/adapter_test_delegate.hpp"
#include "tests/adapter_secrets/freed_block_watch.hpp"
#include "tests/platform/keyed_archives.hpp"
#include "tests/provider/provider_fixture.hpp"
#include "tests/support/protocol/profile_fixtures.hpp"
#include "tests/support/server/loopback_server.hpp"
#include "tests/support/transport/proxy_harness.hpp"

namespace quor::test::secrets {
namespace {

using namespace std::chrono_literals;

// Passwords on both sides of the 15 bytes that libstdc++'s strings keep in place: a
// short one is copied, not handed over, when its string is moved, and it is freed with
// whatever object holds that string.
struct PasswordCase
{
    const char* name;
    std::string user;
    std::string proxy;
};

void PrintTo(const PasswordCase& c, std::ostream* os)
{
    *os << c.name;
}

const std::vector<PasswordCase>& password_cases()
{
    static const std::vector<PasswordCase> cases = {
        {"Length7", "Kq7#vZp", "Ua4&dWe"},
        {"Length15", "M3x!Rb9@Tw2$Lh5", "Jc8*Sn1^Fk6%Qe3"},
        {"Length16", "Ys8%Gd4^Nc6&Pf1*", "Bt5@Xm2!Vg9#Hr7$"},
        {"Length33", "Hu3(Ej7)Wa5-Qo9+Zi2=Vr6[Bl4]Tn8{X", "Cy6}Ak1|Ox4;Fs8:Iw3<Gm7>Dp2?Lb5~R"},
    };
    return cases;
}

// Each password case with each row, the rows changing fastest: what testing::Combine gives,
// whose machinery costs this unit more to compile than the tests it feeds.
template <typename Rows>
auto with_each_password(const Rows& rows)
{
    using Row = std::decay_t<decltype(*std::begin(rows))>;
    std::vector<std::tuple<PasswordCase, Row>> out;
    for (const PasswordCase& p : password_cases())
        for (const Row& row : rows)
            out.emplace_back(p, row);
    return out;
}

constexpr char NTLM_USER[] = "QUOR\\quor";
constexpr char STATIC_CHALLENGE_RESPONSE[] = "802714";

// What is searched for: a secret from its second byte on. A string short enough to hold
// its text in place keeps that much after the text is moved out of it (the move writes
// only the terminating zero over the first byte), and any other copy holds it too.
std::string needle(const std::string& secret)
{
    return secret.substr(1);
}

std::string utf16le(const std::string& ascii)
{
    std::string out;
    for (const char c : ascii)
    {
        out += c;
        out += '\0';
    }
    return out;
}

// A block holding the text at the offset (and nothing else), made so that the optimiser
// cannot drop the copy into it (nothing reads it before it is freed).
void* block_holding(const std::string& text, std::size_t size, std::size_t offset = 0)
{
    void* p = std::calloc(1, size);
    std::memcpy(static_cast<char*>(p) + offset, text.data(), text.size());
    asm volatile("" : : "r"(p) : "memory");
    return p;
}

// The detector itself: a block freed unwiped on a watched thread is found, whoever frees
// it, and one freed on another thread is not.
TEST(FreedBlockWatch, FindsANeedleInBlocksFreedByDeleteFreeAndRealloc)
{
    const std::string piece = "needle-of-the-watch-5c1e";
    set_needles({piece});
    {
        Watch watch;
        volatile auto* viaDelete = new std::string(piece);
        delete viaDelete;
        EXPECT_EQ(found(0), 1) << "operator delete";

        std::free(block_holding(piece, 64));
        EXPECT_EQ(found(0), 2) << "free()";

        // Growing far past the block moves it: the old block is freed inside realloc.
        void* moved = std::realloc(block_holding(piece, 64), 1 << 20);
        ASSERT_NE(moved, nullptr);
        explicit_bzero(moved, piece.size());
        std::free(moved);
        EXPECT_EQ(found(0), 3) << "realloc() growing";

        // Shrinking may keep the block where it is and give its tail back: the tail holds
        // the needle, what is kept does not.
        void* shrunk = std::realloc(block_holding(piece, 1024, 512), 64);
        ASSERT_NE(shrunk, nullptr);
        EXPECT_EQ(found(0), 4) << "realloc() shrinking";
        std::free(shrunk);
        EXPECT_EQ(found(0), 4) << "what a shrinking realloc() kept";
    }
    std::thread([&piece] { std::free(block_holding(piece, 64)); }).join();
    EXPECT_EQ(found(0), 4) << "a thread that is not watched";
    stop_watching();
}

// Watches the connection's thread from its first event on (the credentials are used
// only after the transport is up, which is reported first).
class WatchingDelegate : public adapter::TestAdapterDelegate
{
  public:
    WatchingDelegate()
    {
        onEvent = [](VPNAdapter&, VPNAdapterEvent) { watch_this_thread(true); };
    }
};

// One adapter connection to the loopback server, watched from the hand-over of the
// credentials to its end.
struct WatchedConnection
{
    std::shared_ptr<WatchingDelegate> delegate = std::make_shared<WatchingDelegate>();
    std::shared_ptr<platform::NEPacketTunnelFlow> flow = platform::NEPacketTunnelFlow::make();
    std::shared_ptr<adapter::FlowAdapter> packetFlow = std::make_shared<adapter::FlowAdapter>(flow);
    VPNAdapterPtr vpn = VPNAdapter::make();

    // Hands the credentials over on a watched thread, then connects.
    void connect(const std::string& profile, const std::shared_ptr<VPNCredentials>& credentials)
    {
        vpn->setDelegate(delegate);
        auto configuration = VPNConfiguration::make();
        configuration->setFileContent(platform::NSData(profile.begin(), profile.end()));
        ASSERT_TRUE(vpn->applyConfigurationError(configuration, nullptr));
        {
            Watch watch;
            ASSERT_TRUE(vpn->provideCredentialsError(credentials, nullptr));
        }
        vpn->connectUsingPacketFlow(packetFlow);
        ASSERT_TRUE(delegate->waitEvent(VPNAdapterEventConnected)) << delegate->logText();
    }

    // The server asks for new keys: the client sends its credentials again.
    void renegotiate(LoopbackServer& server)
    {
        ASSERT_EQ(server.renegotiate(), 1u);
        const auto credentialsSent = [this] {
            std::size_t n = 0;
            for (const std::string& line : delegate->logLines())
                n += line.find("Creds: ") != std::string::npos ? 1 : 0;
            return n;
        };
        EXPECT_TRUE(LoopbackServer::wait_for([&] { return credentialsSent() >= 2; }, 10s)) << delegate->logText();
    }

    // Ends the connection and waits until everything it held is freed.
    void end()
    {
        vpn->disconnect();
        ASSERT_TRUE(delegate->waitEvent(VPNAdapterEventDisconnected));
        std::weak_ptr<VPNAdapter> weak = vpn;
        vpn.reset();
        EXPECT_TRUE(LoopbackServer::wait_for([&] { return weak.expired(); }, 10s)) << "the connection did not end";
    }
};

std::shared_ptr<VPNCredentials> credentials(const std::string& username, const std::string& password)
{
    auto c = VPNCredentials::make();
    c->setUsername(username);
    c->setPassword(password);
    return c;
}

class PasswordWipe : public testing::TestWithParam<PasswordCase>
{};

TEST_P(PasswordWipe, AnNtlmProxyConnectionWithARenegotiationFreesNoBlockHoldingAPassword)
{
    const PasswordCase& p = GetParam();
    const RealProxy proxy(RealProxy::Kind::SquidNtlm);
    LoopbackServerConfig config = LoopbackServerConfig::standard();
    config.username = "alice";
    config.password = p.user;
    LoopbackServer server(config);
    server.start();
    const std::string profile =
        client_profile(server.config(), server.tcp_port(), true) + "http-proxy 127.0.0.1 "
        + std::to_string(proxy.port()) + "\n"
        + inline_block("http-proxy-user-pass", std::string(NTLM_USER) + "\n" + p.proxy + "\n");
    const std::shared_ptr<VPNCredentials> userCredentials = credentials("alice", p.user);

    const Search search({"user password", "proxy password as UTF-16"}, {needle(p.user), needle(utf16le(p.proxy))});
    WatchedConnection connection;
    ASSERT_NO_FATAL_FAILURE(connection.connect(profile, userCredentials));
    EXPECT_NE(connection.delegate->logText().find("Proxy method: NTLM"), std::string::npos) << proxy.log();
    ASSERT_NO_FATAL_FAILURE(connection.renegotiate(server));
    const std::optional<ClientAuth> auth = server.last_auth();
    ASSERT_TRUE(auth.has_value());
    EXPECT_EQ(auth->password, p.user);
    ASSERT_NO_FATAL_FAILURE(connection.end());
    search.expect_nothing_found();
}

// The static-challenge answer carries the password in Base64, written anew at every key
// negotiation.
TEST_P(PasswordWipe, AStaticChallengeLoginWithARenegotiationFreesNoBlockHoldingThePasswordOrItsBase64)
{
    const PasswordCase& p = GetParam();
    LoopbackServerConfig config = LoopbackServerConfig::standard();
    config.username = "alice";
    config.password = p.user;
    config.static_challenge_response = STATIC_CHALLENGE_RESPONSE;
    LoopbackServer server(config);
    server.start();
    const std::shared_ptr<VPNCredentials> userCredentials = credentials("alice", p.user);
    userCredentials->setResponse(std::string(STATIC_CHALLENGE_RESPONSE));

    const Search search({"password", "password in Base64"}, {needle(p.user), needle(base64->encode(p.user))});
    WatchedConnection connection;
    ASSERT_NO_FATAL_FAILURE(connection.connect(client_profile(server.config(), server.udp_port(), false),
                                               userCredentials));
    ASSERT_NO_FATAL_FAILURE(connection.renegotiate(server));
    const std::optional<ClientAuth> auth = server.last_auth();
    ASSERT_TRUE(auth.has_value());
    EXPECT_EQ(auth->password.rfind("SCRV1:", 0), 0u) << "the login did not answer the static challenge";
    ASSERT_NO_FATAL_FAILURE(connection.end());
    search.expect_nothing_found();
}

// A provider start with the configuration made for a profile of a loopback server's, every
// block it frees searched for the secrets; the tunnel is then stopped as the user would.
void expect_a_provider_start_frees_no_block_holding(
    const std::function<platform::NSDictionary(const std::string& profile)>& configuration,
    std::vector<const char*> names, std::vector<std::string> secrets)
{
    LoopbackServerConfig config = LoopbackServerConfig::standard();
    config.silent = true;
    LoopbackServer server(config);
    server.start();
    provider::ProviderSetup setup(configuration(client_profile(server.config(), server.udp_port(), false)));
    setup.provider->setStopTimeoutForTesting(5s);

    provider::StartResult start;
    {
        const Search search(std::move(names), std::move(secrets));
        {
            Watch watch;
            setup.provider->startTunnelWithOptions(std::nullopt, start.handler());
        }
        search.expect_nothing_found();
    }
    ASSERT_NE(setup.provider->lastConfiguration(), nullptr);

    platform::ExitCapture exits;
    setup.provider->stopTunnelWithReason(platform::NEProviderStopReason::userInitiated, [] {});
    EXPECT_EQ(exits.statuses(), std::vector<int>{0});
}

TEST_P(PasswordWipe, AProviderStartFreesNoBlockHoldingThePassword)
{
    const PasswordCase& p = GetParam();
    expect_a_provider_start_frees_no_block_holding(
        [&](const std::string& profile) { return provider::providerConfiguration(profile, "alice", p.user); },
        {"password"}, {needle(p.user)});
}

// The containing app's side: the archive's bytes are the caller's, and nothing the
// archiver wrote them with is freed holding the password.
TEST_P(PasswordWipe, ArchivingTheCredentialsFreesNoBlockHoldingThePassword)
{
    const PasswordCase& p = GetParam();
    const platform::NSValue pair(
        platform::NSDictionary{{"username", platform::NSValue("alice")}, {"password", platform::NSValue(p.user)}});
    std::optional<platform::NSData> archive;
    {
        const Search search({"password"}, {needle(p.user)});
        {
            Watch watch;
            archive = platform::NSKeyedArchiver::archivedDataWithRootObject(pair, true, nullptr);
        }
        search.expect_nothing_found();
    }
    ASSERT_TRUE(archive.has_value());
    const auto pairRead = platform::NSKeyedUnarchiver::unarchivedObjectOfClasses(
        {platform::NSDictionaryClassName, platform::NSStringClassName}, *archive, nullptr);
    ASSERT_TRUE(pairRead.has_value());
    EXPECT_EQ(*platform::lookup(*pairRead->dictionary(), "password")->string(), p.user);
}

INSTANTIATE_TEST_SUITE_P(Passwords, PasswordWipe, testing::ValuesIn(password_cases()),
                         [](const testing::TestParamInfo<PasswordCase>& info) { return std::string(info.param.name); });

// Arrays that a caller allowing arrays refuses after the password: the members decoded
// before the refusal are dropped, and those before them were not left behind while the
// array grew. Each row: how the array is made, and a word of its refusal.
struct RefusedArray
{
    const char* name;
    platform::NSData (*make)(const std::string& password);
    const char* reason;
};

void PrintTo(const RefusedArray& r, std::ostream* os)
{
    *os << r.name;
}

const RefusedArray refusedArrays[] = {
    {"NumberAfterThePassword",
     [](const std::string& pw) {
         return platform::test::archived(platform::NSValue(
             platform::NSArray{platform::NSValue(pw), platform::NSValue("x"), platform::NSValue(std::int64_t{7})}));
     },
     "'NSNumber' is not allowed"},
    // Nil members take no room of their own, but the array reserves room for them as well.
    {"MoreNilsAfterThePasswordThanObjectsAllowed",
     [](const std::string& pw) { return platform::test::passwordAmongNils(pw, 1100); }, "more than 1024 objects"},
};

class RefusedArrayWipe : public testing::TestWithParam<std::tuple<PasswordCase, RefusedArray>>
{};

TEST_P(RefusedArrayWipe, UnarchivingItFreesNoBlockHoldingThePassword)
{
    const auto& [p, refused] = GetParam();
    const platform::NSData archive = refused.make(p.user);
    platform::NSErrorPtr error;
    const Search search({"password"}, {needle(p.user)});
    {
        Watch watch;
        EXPECT_FALSE(platform::NSKeyedUnarchiver::unarchivedObjectOfClasses(
                         {platform::NSArrayClassName, platform::NSStringClassName}, archive, &error)
                         .has_value());
    }
    search.expect_nothing_found();
    ASSERT_TRUE(error);
    EXPECT_NE(error->localizedDescription().find(refused.reason), std::string::npos) << error->localizedDescription();
}

INSTANTIATE_TEST_SUITE_P(Passwords, RefusedArrayWipe,
                         testing::ValuesIn(with_each_password(refusedArrays)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

// Credentials that give the password twice: the second is used, and the first, which it
// replaced, is wiped before it goes. Each pair: the first password is the user's of the
// first case, the second the proxy's of the second, so that the two always differ.
class PasswordTwiceWipe : public testing::TestWithParam<std::tuple<PasswordCase, PasswordCase>>
{
  protected:
    const std::string& first() const { return std::get<0>(GetParam()).user; }
    const std::string& second() const { return std::get<1>(GetParam()).proxy; }
    platform::NSData archive() const
    {
        return platform::test::credentialsWithThePasswordTwice(first(), platform::NSValue(second()));
    }
};

TEST_P(PasswordTwiceWipe, UnarchivingThemFreesNoBlockHoldingEitherAndKeepsTheSecond)
{
    const platform::NSData credentialsArchive = archive();
    bool secondKept = false;
    const Search search({"first password", "second password"}, {needle(first()), needle(second())});
    {
        Watch watch;
        std::optional<platform::NSValue> pair = platform::NSKeyedUnarchiver::unarchivedObjectOfClasses(
            {platform::NSDictionaryClassName, platform::NSStringClassName}, credentialsArchive, nullptr);
        if (pair && pair->dictionary() != nullptr)
        {
            const platform::NSValue* password = platform::lookup(*pair->dictionary(), "password");
            secondKept = password != nullptr && password->string() != nullptr && *password->string() == second();
            platform::wipeContents(*pair);
        }
    }
    search.expect_nothing_found();
    EXPECT_TRUE(secondKept);
}

TEST_P(PasswordTwiceWipe, AProviderStartFreesNoBlockHoldingEither)
{
    expect_a_provider_start_frees_no_block_holding(
        [&](const std::string& profile) {
            platform::NSDictionary configuration = provider::providerConfiguration(profile);
            configuration.insert_or_assign(ProviderConfigurationCredentialsKey, platform::NSValue(archive()));
            return configuration;
        },
        {"first password", "second password"}, {needle(first()), needle(second())});
}

INSTANTIATE_TEST_SUITE_P(Passwords, PasswordTwiceWipe,
                         testing::ValuesIn(with_each_password(password_cases())),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "Then" + std::get<1>(info.param).name;
                         });

// A key given again replaces its value, which is wiped before it goes whatever it is: a
// string, data, a dictionary or an array holding the password, nested or not. Each row:
// the values given for "password", in order, each holding a password of its own; the
// last is kept (and wiped by the test).
struct KeyGivenAgain
{
    const char* name;
    std::vector<platform::test::Holding> values;
};

void PrintTo(const KeyGivenAgain& k, std::ostream* os)
{
    *os << k.name;
}

using platform::test::Holding;
const KeyGivenAgain keysGivenAgain[] = {
    {"DataReplaced", {Holding::Data, Holding::String}},
    {"WrappedDataReplaced", {Holding::WrappedData, Holding::String}},
    {"WrappedStringReplaced", {Holding::WrappedString, Holding::String}},
    {"DictionaryReplaced", {Holding::Dictionary, Holding::String}},
    {"ArrayReplaced", {Holding::Array, Holding::String}},
    {"NestedReplaced", {Holding::Nested, Holding::String}},
    {"StringReplacedByData", {Holding::String, Holding::Data}},
    {"DictionaryReplacedByNested", {Holding::Dictionary, Holding::Nested}},
    {"DataReplacedByNil", {Holding::Data, Holding::Nil}},
    {"NestedReplacedByNil", {Holding::Nested, Holding::Nil}},
    {"ThreeTimes", {Holding::Data, Holding::Dictionary, Holding::String}},
    {"ThreeTimesEndingInData", {Holding::Nested, Holding::Array, Holding::Data}},
};

class KeyGivenAgainWipe : public testing::TestWithParam<std::tuple<PasswordCase, KeyGivenAgain>>
{};

TEST_P(KeyGivenAgainWipe, UnarchivingFreesNoBlockHoldingAnyValueAndKeepsTheLast)
{
    const auto& [p, again] = GetParam();
    std::string reversed(p.user.rbegin(), p.user.rend());
    const std::string passwords[] = {p.user, p.proxy, reversed};
    std::vector<std::pair<Holding, std::string>> values;
    for (const Holding h : again.values)
        values.emplace_back(h, passwords[values.size()]);
    const platform::NSData archive = platform::test::credentialsGivingThePassword(values);
    const platform::NSValue last = platform::test::holdingValue(values.back().first, values.back().second);

    bool lastKept = false;
    platform::NSErrorPtr error;
    const Search search({"first password", "second password", "third password"},
                        {needle(passwords[0]), needle(passwords[1]), needle(passwords[2])});
    {
        Watch watch;
        std::optional<platform::NSValue> pair = platform::NSKeyedUnarchiver::unarchivedObjectOfClasses(
            {platform::NSDictionaryClassName, platform::NSArrayClassName, platform::NSStringClassName,
             platform::NSDataClassName},
            archive, &error);
        if (pair && pair->dictionary() != nullptr)
        {
            const platform::NSValue* password = platform::lookup(*pair->dictionary(), "password");
            lastKept = password != nullptr && platform::test::alike(*password, last);
            platform::wipeContents(*pair);
        }
    }
    search.expect_nothing_found();
    EXPECT_TRUE(lastKept) << (error ? error->localizedDescription() : "the last value is not the one kept");
}

INSTANTIATE_TEST_SUITE_P(Passwords, KeyGivenAgainWipe,
                         testing::ValuesIn(with_each_password(keysGivenAgain)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

// An array of the password and as many nils as the objects allowed is read into the room
// reserved for it: growing would free the storage holding a short password's text. Each
// row: the object limit and the nils (the array and the password count as well).
struct NilsUpToTheLimit
{
    const char* name;
    std::size_t maximumObjects;
    std::size_t nils;
};

void PrintTo(const NilsUpToTheLimit& n, std::ostream* os)
{
    *os << n.name;
}

const NilsUpToTheLimit nilsUpToTheLimit[] = {
    {"DefaultLimit", 1024, 1022},
    {"SmallLimit", 6, 4},
};

class NilArrayWipe : public testing::TestWithParam<std::tuple<PasswordCase, NilsUpToTheLimit>>
{};

TEST_P(NilArrayWipe, ReadingItFreesNoBlockHoldingThePassword)
{
    const auto& [p, n] = GetParam();
    const platform::NSData archive = platform::test::passwordAmongNils(p.user, n.nils);
    platform::NSKeyedUnarchiver::Limits limits;
    limits.maximumObjects = n.maximumObjects;
    std::size_t members = 0;
    platform::NSErrorPtr error;
    const Search search({"password"}, {needle(p.user)});
    {
        Watch watch;
        std::optional<platform::NSValue> array = platform::NSKeyedUnarchiver::unarchivedObjectOfClasses(
            {platform::NSArrayClassName, platform::NSStringClassName}, archive, &error, limits);
        if (array && array->array() != nullptr)
        {
            members = array->array()->size();
            platform::wipeContents(*array);
        }
    }
    search.expect_nothing_found();
    EXPECT_EQ(members, n.nils + 1) << (error ? error->localizedDescription() : "");
}

INSTANTIATE_TEST_SUITE_P(Passwords, NilArrayWipe,
                         testing::ValuesIn(with_each_password(nilsUpToTheLimit)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

// Credentials archives refused after the password was read, by the unarchiver or by the
// provider. A password holding U+0000 holds it after its first character, so that the
// needle is what a cut would leave behind, or as its last.
struct RefusedArchive
{
    const char* name;
    platform::NSData (*make)(const std::string& password);
};

void PrintTo(const RefusedArchive& r, std::ostream* os)
{
    *os << r.name;
}

// Credentials whose password holds U+0000, their offsets and references widened.
template <bool asUTF16, std::size_t offsetWidth, std::size_t referenceWidth>
platform::NSData nulBehindWidths(const std::string& pw)
{
    return platform::test::withWidths(platform::test::credentialsWithANul(pw, asUTF16), offsetWidth, referenceWidth);
}

const RefusedArchive refusedArchives[] = {
    {"NumberAfterThePassword", platform::test::credentialsWithANumberAfterThePassword},
    {"PasswordInAKeyThatIsNoString", platform::test::passwordInAKeyThatIsNoString},
    {"NulInThePasswordAsASCII", [](const std::string& pw) { return platform::test::credentialsWithANul(pw, false); }},
    {"NulInThePasswordAsUTF16", [](const std::string& pw) { return platform::test::credentialsWithANul(pw, true); }},
    {"NulEndingThePasswordAsASCII",
     [](const std::string& pw) { return platform::test::credentialsWithANul(pw, false, platform::test::NulAt::End); }},
    {"NulEndingThePasswordAsUTF16",
     [](const std::string& pw) { return platform::test::credentialsWithANul(pw, true, platform::test::NulAt::End); }},
    // libplist reads offsets and references of any width; wider than 8 bytes, they are
    // refused before it does.
    {"NulInThePasswordBehindOffsets9BytesWide", nulBehindWidths<false, 9, 1>},
    {"NulInThePasswordAsUTF16BehindOffsets16BytesWide", nulBehindWidths<true, 16, 1>},
    {"NulInThePasswordBehindReferences9BytesWide", nulBehindWidths<false, 2, 9>},
    {"NulInThePasswordAsUTF16BehindReferences16BytesWide", nulBehindWidths<true, 2, 16>},
    // libplist would read the password before it found the username damaged.
    {"UsernameRunningIntoTheTrailer", platform::test::credentialsWithAUsernameRunningIntoTheTrailer},
    // Decoded, but its nil password is refused by the provider.
    {"PasswordThenNilForTheSameKey",
     [](const std::string& pw) { return platform::test::credentialsWithThePasswordTwice(pw, platform::NSValue()); }},
    {"UsernameNotAString",
     [](const std::string& pw) {
         return platform::test::archived(platform::NSValue(platform::NSDictionary{
             {"password", platform::NSValue(pw)}, {"username", platform::NSValue(platform::NSDictionary{})}}));
     }},
};

class RefusedCredentialsWipe : public testing::TestWithParam<std::tuple<PasswordCase, RefusedArchive>>
{};

TEST_P(RefusedCredentialsWipe, AProviderStartRefusingThemFreesNoBlockHoldingThePassword)
{
    const auto& [p, refused] = GetParam();
    platform::NSDictionary configuration = provider::providerConfiguration("client\n");
    configuration.insert_or_assign(ProviderConfigurationCredentialsKey, platform::NSValue(refused.make(p.user)));
    provider::ProviderSetup setup(configuration);

    provider::StartResult start;
    {
        const Search search({"password"}, {needle(p.user)});
        {
            Watch watch;
            setup.provider->startTunnelWithOptions(std::nullopt, start.handler());
        }
        search.expect_nothing_found();
    }
    ASSERT_TRUE(start.wait(0ms));
    ASSERT_TRUE(start.error());
    EXPECT_EQ(start.error()->code(), VPNAdapterErrorConfigurationFailure);
    EXPECT_EQ(setup.provider->lastConfiguration(), nullptr) << "the provider went on with the credentials";
}

INSTANTIATE_TEST_SUITE_P(Passwords, RefusedCredentialsWipe,
                         testing::ValuesIn(with_each_password(refusedArchives)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

// A string that held a longer password keeps its tail past the shorter one's end: handing
// it over must not carry that tail into a block freed unwiped.
TEST(CredentialWipe, AStringReusedForAShorterPasswordLeavesNoTailOfTheLongerOne)
{
    const std::string longer = password_cases().back().user;
    const std::string shorter = password_cases().front().user;
    const std::string tail = longer.substr(shorter.size() + 1);
    ASSERT_GE(tail.size(), 16u);

    std::string reused = longer;
    reused = shorter;
    const Search search({"the longer password's tail"}, {tail});
    {
        Watch watch;
        std::shared_ptr<VPNCredentials> handedOver = credentials("alice", "");
        handedOver->setPassword(std::move(reused));
        VPNAdapterPtr vpn = VPNAdapter::make();
        EXPECT_TRUE(vpn->provideCredentialsError(handedOver, nullptr));
        handedOver.reset();
        vpn.reset();
    }
    search.expect_nothing_found();
}

} // namespace
} // namespace quor::test::secrets
