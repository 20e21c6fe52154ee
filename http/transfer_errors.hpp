// The failures of a transfer that are not a failed WinHTTP call
// (http_error.hpp): an answer the client does not take, a refused TLS
// handshake, a transfer that stalled, a body cut short. Each is a
// std::runtime_error with the text it has always had, so a caller that
// catches runtime_error or shows what() sees no difference; the fields let
// a caller tell the causes apart without reading the text.
#pragma once

#include <windows.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "http/stall_bound.hpp"

namespace hopline {

// The server answered with a status the exchange does not take. what() is
// the status alone ("503"), or a text of the caller's that says more.
class http_status_error : public std::runtime_error {
public:
    explicit http_status_error(std::uint16_t status);
    http_status_error(std::uint16_t status, const std::string& text);

    std::uint16_t status;
};

// WinHTTP refused the server's certificate or the secure channel; `flags`
// are the WINHTTP_CALLBACK_STATUS_FLAG_* bits of its secure-failure
// notification, what() the text of the first flag that is set.
class tls_error : public std::runtime_error {
public:
    explicit tls_error(DWORD flags);

    DWORD flags;
};

// Fewer bytes than the bound's minimum moved within its window:
// "less than 1024 bytes transferred in 60 seconds".
class stall_error : public std::runtime_error {
public:
    explicit stall_error(stall_bound bound);

    stall_bound bound;
};

// The connection closed before the announced length had arrived:
// "connection closed after 128000 of 300000 bytes".
class cut_short_error : public std::runtime_error {
public:
    cut_short_error(std::uint64_t received, std::uint64_t announced);

    std::uint64_t received;
    std::uint64_t announced;
};

}  // namespace hopline
