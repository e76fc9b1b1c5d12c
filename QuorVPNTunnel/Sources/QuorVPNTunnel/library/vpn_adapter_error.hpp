// How the adapter reports failures and connection events to its user: error objects of
// the adapter's own domain with an integer code, a description, a reason, the core's
// message and a fatal flag; and integer event codes. Both code sets are fixed tables keyed
// by the core's error and event names, so that a provider can act on a code without
// knowing the core.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Foundation/ns_error.hpp"

namespace quor {

// Error domain of every adapter error.
inline constexpr const char* VPNAdapterErrorDomain = "com.quorvpntunnel.adapter.error";
// Error domain of certificate and private-key errors; their codes are mbedTLS error codes.
inline constexpr const char* VPNIdentityErrorDomain = "com.quorvpntunnel.adapter.identity.error";
// User-information key: a boolean number, YES when the connection cannot go on.
inline constexpr const char* VPNAdapterErrorFatalKey = "com.quorvpntunnel.adapter.error.fatal";
// User-information key: the core's own message text.
inline constexpr const char* VPNAdapterErrorMessageKey = "com.quorvpntunnel.adapter.error.message";

// Codes of VPNAdapterErrorDomain. 1, 2, 15 and 74 are the adapter's own; the others follow
// the core's error names, then three of the core's error-event names.
enum VPNAdapterError : std::int64_t
{
    VPNAdapterErrorConfigurationFailure = 1,
    VPNAdapterErrorCredentialsFailure = 2,
    VPNAdapterErrorNetworkRecvError = 3,
    VPNAdapterErrorNetworkEOFError = 4,
    VPNAdapterErrorNetworkSendError = 5,
    VPNAdapterErrorNetworkUnavailable = 6,
    VPNAdapterErrorDecryptError = 7,
    VPNAdapterErrorHMACError = 8,
    VPNAdapterErrorReplayError = 9,
    VPNAdapterErrorBufferError = 10,
    VPNAdapterErrorCCError = 11,
    VPNAdapterErrorBadSrcAddr = 12,
    VPNAdapterErrorCompressError = 13,
    VPNAdapterErrorResolveError = 14,
    VPNAdapterErrorSocketSetupFailed = 15,
    VPNAdapterErrorSocketProtectError = 16,
    VPNAdapterErrorTUNReadError = 17,
    VPNAdapterErrorTUNWriteError = 18,
    VPNAdapterErrorTUNFramingError = 19,
    VPNAdapterErrorTUNSetupFailed = 20,
    VPNAdapterErrorTUNIfaceCreate = 21,
    VPNAdapterErrorTUNIfaceDisabled = 22,
    VPNAdapterErrorTUNError = 23,
    VPNAdapterErrorTUNRegisterRingsError = 24,
    VPNAdapterErrorTAPNotSupported = 25,
    VPNAdapterErrorRerouteGatewayNoDNS = 26,
    VPNAdapterErrorTransportError = 27,
    VPNAdapterErrorTCPOverflow = 28,
    VPNAdapterErrorTCPSizeError = 29,
    VPNAdapterErrorTCPConnectError = 30,
    VPNAdapterErrorUDPConnectError = 31,
    VPNAdapterErrorSSLError = 32,
    VPNAdapterErrorSSLPartialWrite = 33,
    VPNAdapterErrorSSLCAMDTooWeak = 34,
    VPNAdapterErrorSSLCAKeyTooSmall = 35,
    VPNAdapterErrorSSLDHKeyTooSmall = 36,
    VPNAdapterErrorEncapsulationError = 37,
    VPNAdapterErrorEPKICertError = 38,
    VPNAdapterErrorEPKISignError = 39,
    VPNAdapterErrorHandshakeTimeout = 40,
    VPNAdapterErrorKeepaliveTimeout = 41,
    VPNAdapterErrorInactiveTimeout = 42,
    VPNAdapterErrorConnectionTimeout = 43,
    VPNAdapterErrorPrimaryExpire = 44,
    VPNAdapterErrorTLSVersionMin = 45,
    VPNAdapterErrorTLSAuthFail = 46,
    VPNAdapterErrorTLSCryptMetaFail = 47,
    VPNAdapterErrorCertVerifyFail = 48,
    VPNAdapterErrorPEMPasswordFail = 49,
    VPNAdapterErrorAuthFailed = 50,
    VPNAdapterErrorClientHalt = 51,
    VPNAdapterErrorClientRestart = 52,
    VPNAdapterErrorTUNHalt = 53,
    VPNAdapterErrorRelay = 54,
    VPNAdapterErrorRelayError = 55,
    VPNAdapterErrorPauseNumber = 56,
    VPNAdapterErrorReconnectNumber = 57,
    VPNAdapterErrorKeyLimitRenegNumber = 58,
    VPNAdapterErrorKeyStateError = 59,
    VPNAdapterErrorProxyError = 60,
    VPNAdapterErrorProxyNeedCreds = 61,
    VPNAdapterErrorKevNegotiateError = 62,
    VPNAdapterErrorKevPendingError = 63,
    VPNAdapterErrorKevExpireNumber = 64,
    VPNAdapterErrorKeyExpansionError = 65,
    VPNAdapterErrorPacketIDInvalid = 66,
    VPNAdapterErrorPacketIDBacktrack = 67,
    VPNAdapterErrorPacketIDExpire = 68,
    VPNAdapterErrorPacketIDReplay = 69,
    VPNAdapterErrorPacketIDTimeBacktrack = 70,
    VPNAdapterErrorDynamicChallenge = 71,
    VPNAdapterErrorEPKIError = 72,
    VPNAdapterErrorEPKIInvalidAlias = 73,
    VPNAdapterErrorUnknown = 74,
};

// Codes handed to the delegate for the core's non-error events, in the core's order.
enum VPNAdapterEvent : std::int64_t
{
    VPNAdapterEventDisconnected = 0,
    VPNAdapterEventConnected = 1,
    VPNAdapterEventReconnecting = 2,
    VPNAdapterEventAuthPending = 3,
    VPNAdapterEventResolve = 4,
    VPNAdapterEventWait = 5,
    VPNAdapterEventWaitProxy = 6,
    VPNAdapterEventConnecting = 7,
    VPNAdapterEventGetConfig = 8,
    VPNAdapterEventAssignIP = 9,
    VPNAdapterEventAddRoutes = 10,
    VPNAdapterEventEcho = 11,
    VPNAdapterEventInfo = 12,
    VPNAdapterEventWarn = 13,
    VPNAdapterEventPause = 14,
    VPNAdapterEventResume = 15,
    VPNAdapterEventRelay = 16,
    VPNAdapterEventCompressionEnabled = 17,
    VPNAdapterEventUnsupportedFeature = 18,
    VPNAdapterEventUnknown = 19,
};

// --- the error object's class operations

// A new error of VPNAdapterErrorDomain: the description, the fatal flag, the code's reason
// when it has one, and the message when it is not empty.
platform::NSErrorPtr vpn_errorObjectForAdapterErrorDescriptionMessageFatal(std::int64_t code,
                                                                           const std::string& description,
                                                                           const std::optional<std::string>& message,
                                                                           bool fatal);
// The code of a core error or error-event name (exact, case-sensitive); 74 for nil, the
// empty text or any name outside the table.
VPNAdapterError vpn_adapterErrorByName(std::optional<std::string_view> name) noexcept;
// The reason text of a code; nothing for codes without one and for codes outside 1..74.
std::optional<std::string> vpn_reasonForAdapterError(std::int64_t code);

// A new error of VPNIdentityErrorDomain whose code is the (negative) mbedTLS code and whose
// failure reason is mbedTLS's text for it.
platform::NSErrorPtr vpn_errorObjectForMbedTLSErrorDescription(int mbedtlsError, const std::string& description);

// --- events

// The code of a core event name (exact comparison) among the 19 non-error names; 19 for
// nil or any other name, including the core's error-event names.
VPNAdapterEvent vpn_adapterEventByName(std::optional<std::string_view> name) noexcept;

} // namespace quor
