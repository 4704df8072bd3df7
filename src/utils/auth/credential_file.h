#pragma once
// The node credential file: "key = value" lines holding the shared secret and
// the bound caller address.

#include <optional>
#include <string>
#include <string_view>

namespace vantrel::auth {

struct Credentials {
    std::optional<std::string> secret;  // last "secret" line, trimmed
    std::string ip;                     // last "ip" line, trimmed; empty when absent
};

// Lines are split at line feeds and trimmed; empty lines, lines starting with
// "#" and lines without "=" are ignored; keys compare without letter case;
// the last occurrence of a key counts.
Credentials ParseCredentials(std::string_view text);

// An address value that means "not bound": empty or the word null in any case.
bool IsUnbound(std::string_view ip);

// The file text with its ip line set to `ip`: the first line that, lowercased
// and with white space removed, starts with "ip=" is replaced, and so is
// every later line that ParseCredentials reads as an ip line (the last one
// counts there, so the result always reads back as `ip`); without any,
// "ip=<ip>" is appended as a new last line. Lines are joined with line feeds
// and no final line feed is added.
std::string RewriteIpLine(std::string_view text, std::string_view ip);

}  // namespace vantrel::auth
