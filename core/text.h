// Small text helpers shared by every module: trimming, case, UTF-8 decoding and the number
// forms that peers expect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::text {

std::string_view TrimSpace(std::string_view s);  // ASCII white space, both ends
std::string_view Trim(std::string_view s, std::string_view cutset);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::vector<std::string> Split(std::string_view s, char sep);
// Fields separated by runs of ASCII white space (no empty fields).
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// s itself when it has at most max bytes; else its first max bytes (cut where a UTF-8 character
// ends) and "...(N bytes)" with its whole size, written into scratch.
std::string_view Bounded(std::string_view s, size_t max, std::string& scratch);

// Decimal integer parsing of the whole text (optional sign); nullopt on garbage or overflow.
std::optional<int64_t> ParseInt(std::string_view s);
std::optional<double> ParseFloat(std::string_view s);

// Decodes one UTF-8 sequence at s[i]; returns the code point and sets len. Invalid or
// truncated sequences, surrogates and over-long forms give U+FFFD with len 1.
constexpr char32_t kReplacementChar = 0xFFFD;
char32_t DecodeRune(std::string_view s, size_t i, size_t* len);
// Printable as a terminal would show it: not a control character (C0, DEL, C1), a line or
// paragraph separator, a formatting mark or a non-character.
bool IsPrint(char32_t r);
// s in double quotes with Go's escapes: \" \\ \a \b \f \n \r \t \v, \xNN for other control
// bytes and for bytes that are not UTF-8, \uNNNN or \UNNNNNNNN for runes that do not print.
void AppendQuoted(std::string& out, std::string_view s);
std::string Quote(std::string_view s);
// True when the byte sequence s[i..i+len) decoded as a real rune (not an error).
bool ValidUTF8(std::string_view s);
// s with every invalid sequence replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);
void AppendRune(std::string& out, char32_t r);

// Shortest round-trip forms of a double. FormatFloatG switches to the exponent form below
// 1e-4 and from 1e6 on, like printf's %g (3.3 -> "3.3", 1234567 -> "1.234567e+06");
// FormatFloatJSON only below 1e-6 and from 1e21 on (100.0 -> "100", 42.5 -> "42.5").
std::string FormatFloatG(double v);
std::string FormatFloatJSON(double v);

std::string HexEncode(std::string_view bytes);  // lower case
std::optional<std::string> HexDecode(std::string_view hex);

}  // namespace kavro::text
