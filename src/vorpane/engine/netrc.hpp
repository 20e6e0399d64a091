#pragma once

#include "vorpane/util/signals.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorpane::engine {

// A package index address taken apart: what may appear on a command line and what may not.
struct IndexAddress {
    // The address without user and password, host in lower case; unchanged when it has none.
    std::string url;
    // The host as netrc files name it: lower case, without port ("[::1]" for IPv6).
    std::string host;
    // The user part, percent-decoded; std::nullopt when the address carries no credentials.
    std::optional<std::string> login;
    // The password, percent-decoded; empty for a token given as the user alone.
    std::string password;
};

// Splits `address` ("scheme://user:password@host:port/path") with libcurl's URL parser; the url
// is libcurl's rebuilt address. An address without "://" or without credentials comes back as
// it is. Throws core::VorpaneException, quoting nothing of the address, when libcurl cannot
// read it or leaves an "@" before its query (a password with a raw "/", "?", "#" or "@").
IndexAddress split_index_address(std::string_view address);

// The netrc line "machine HOST login USER password PASS\n" (no password part when it is empty).
// Throws core::VorpaneException, quoting nothing of the credentials, when the login is empty or a
// value holds white space, control characters, quotes or backslashes or begins with "#": netrc
// readers disagree on how such values are written.
std::string netrc_entry(const IndexAddress& address);

// A netrc file holding only netrc_entry(address), mode 0600, in a directory of its own made
// with mkdtemp (mode 0700) under `temp_base` (the run's TMPDIR) when it is absolute, else /tmp.
// Both are removed when the object goes, and by the shutdown path when a signal ends the run first.
// Throws what netrc_entry throws, and std::system_error when they cannot be created or written.
class PrivateNetrc {
  public:
    PrivateNetrc(const IndexAddress& address, std::string temp_base);
    ~PrivateNetrc();
    PrivateNetrc(const PrivateNetrc&) = delete;
    PrivateNetrc& operator=(const PrivateNetrc&) = delete;

    // The file, for the NETRC variable of a child.
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return m_file; }

  private:
    std::filesystem::path m_dir;
    std::filesystem::path m_file;
    // Unregistered after the paths are removed, by the destructor's end.
    std::optional<util::RemoveOnSignal> m_dir_on_signal;
    std::optional<util::RemoveOnSignal> m_file_on_signal;
};

} // namespace vorpane::engine
