// What kind of failure ended a setup run, in classes that each call for
// something different from the user: check the connection, wait for the
// server, free the disk, call the maker. Only the exceptions' types and
// error codes decide, never their texts, which stay what they are.
#pragma once

#include <exception>
#include <optional>

namespace fenrix {

enum class failure_class {
    // The server or the proxy could not be reached or stopped answering:
    // name not found, connection refused or broken, time-out, the stall
    // bound, a body cut short of its length.
    no_connection,
    // The server's certificate or the secure channel was refused.
    tls,
    // The proxy answered 407: it wants credentials it was not given or
    // refused the ones it was.
    proxy_authentication,
    // The server answered with an error status, 4xx or 5xx (407 aside).
    server_status,
    // A signature or freshness check refused a file.
    verification_refused,
    // A folder or file of the package could not be made, written or read:
    // disk full, access denied, path not found, a name taken, ...
    disk,
    // The package verified, but the Windows Installer could not be started.
    installer_start,
    // Anything else: a failure of the program or of a server's answer that
    // none of the above describes.
    other,
};

// Walks `failure` and its nested exceptions (std::rethrow_if_nested), the
// phases' wrappers outside, the cause inside, and returns the class of the
// innermost one that has a class of its own; `other` when none has. A cancel
// (user_cancelled) anywhere in the chain is the user's choice, not a
// failure: the answer is then empty, whatever else the chain holds.
std::optional<failure_class> classify_failure(const std::exception& failure);

}  // namespace fenrix
