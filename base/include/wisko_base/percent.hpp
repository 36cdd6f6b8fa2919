#pragma once
// Percent-coding, one set of rules for each place a text crosses a URL, so that a path dropped
// on a window, a link handed to the engine and a link built for a file manager are read the same
// way everywhere. Plain functions of their arguments; any thread.
//
//   reading                             '+'    %2F      %00      bad %XX  '?' '#'
//   path_from_file_uri (a dropped URI)  '+'    refused  refused  refused  refused
//   form_value (a link's query value)   blank  '/'      NUL      refused  kept
//   writing                             '+'    '/'      NUL      '%'      '?' '#'
//   encode_component (segment, value)   %2B    %2F      %00      %25      %3F %23
//   file_uri (a link to a file)         '+'    '/'      %00      %25      %3F %23
//
// Escapes are written with upper-case digits and read in either case; bytes beyond ASCII are
// escaped when written and taken as they are when read.

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace wisko_base::percent {

// Every byte but the unreserved ones (ASCII letters, digits and "-._~") as %XX: the form that
// keeps any text one path segment or one query value ("" stays "").
std::string encode_component(std::string_view text);

// The file URI of an absolute path: "file://" and the path with every byte outside the
// unreserved characters, "!$&'()*+,=:@" and '/' as %XX, so '%', '?', '#', blanks, control bytes
// and non-ASCII bytes are escaped and the URI names exactly this path.
std::string file_uri(std::string_view path);

// Why a text gives no local path.
enum class FileUriError {
  not_file_uri,  // does not begin with "file://"
  other_host,    // names a file on another machine
  malformed,     // no path, a query or fragment, a bad escape, an escaped '/' or a NUL byte
};

// The local path a file URI names: "file:///p" or "file://localhost/p" (the host in any case),
// escapes decoded to bytes. Refused rather than guessed at: a '?' or '#' (a local file URI has
// neither, so one there was written unescaped by its maker and could be read two ways), "%2F"
// (it would join two segments into another path), %00 or a raw NUL, and a '%' without two
// hexadecimal digits.
tl::expected<std::string, FileUriError> path_from_file_uri(std::string_view uri);

// One value of a query read as form data: '+' is a blank and %XX the byte XX; nothing for a '%'
// without two hexadecimal digits.
std::optional<std::string> form_value(std::string_view text);

// A query (the text after '?', without the fragment) read as form data: its "key=value" pairs
// in order, split at '&', empty pairs skipped, a pair without '=' an empty value. Nothing when a
// key or value has a bad escape: a link whose text cannot be read is not read in part.
std::optional<std::vector<std::pair<std::string, std::string>>> form_pairs(std::string_view query);

}  // namespace wisko_base::percent
