/*
 * Turns fetched bytes of a declared or detected encoding into UTF-8. A static table ties label
 * spellings to a canonical name and, for most encodings, an iconv converter. The usual path is to
 * pull the charset from a Content-Type value with content_type_charset, then hand it with the
 * bytes to decode_text, which picks a table entry and passes it to decode_as. That function
 * chooses between the UTF-8 repair routine, two small built-in decoders and the iconv loop. The
 * table is the only shared state and is constant once built, and bad input yields replacement
 * characters instead of an error result.
 */
#include "agent_runner/utils/text_decode.hpp"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <vector>

#include "base/util/utf8.hpp"

namespace agent_runner {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Encoding {
    // Canonical name, which encoding_for_label returns and decode_as compares against, so renaming
    // an entry can change how it is decoded.
    std::string_view name;
    // An entry with nullptr needs its own branch in decode_as, because whatever falls through
    // there hands this pointer to iconv_open.
    const char* iconv_name;  // nullptr: handled here, not by iconv
    std::vector<std::string_view> labels;
};

// The label table of the Encoding Standard. Where its decoder is a superset of the legacy name
// (GBK is decoded as gb18030, Shift_JIS as windows-31j, EUC-KR as windows-949), iconv gets the
// superset.
const std::array<Encoding, 40>& encodings() {
    // Built on the first call and kept until program exit, so pointers and references to entries
    // stay valid for callers. UTF-8 must stay first, since encoding_named falls back to front().
    // The array size has to follow the number of entries: a size that is too large would leave
    // blank entries at the end.
    static const std::array<Encoding, 40> table = {{
        {"UTF-8",
         nullptr,
         {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8",
          "x-unicode20utf8"}},
        {"IBM866", "IBM866", {"866", "cp866", "csibm866", "ibm866"}},
        {"ISO-8859-2",
         "ISO-8859-2",
         {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2",
          "iso_8859-2:1987", "l2", "latin2"}},
        {"ISO-8859-3",
         "ISO-8859-3",
         {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3",
          "iso_8859-3:1988", "l3", "latin3"}},
        {"ISO-8859-4",
         "ISO-8859-4",
         {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4",
          "iso_8859-4:1988", "l4", "latin4"}},
        {"ISO-8859-5",
         "ISO-8859-5",
         {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595",
          "iso_8859-5", "iso_8859-5:1988"}},
        {"ISO-8859-6",
         "ISO-8859-6",
         {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114",
          "iso-8859-6", "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596",
          "iso_8859-6", "iso_8859-6:1987"}},
        {"ISO-8859-7",
         "ISO-8859-7",
         {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126",
          "iso8859-7", "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
        {"ISO-8859-8",
         "ISO-8859-8",
         {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138",
          "iso8859-8", "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"}},
        {"ISO-8859-8-I", "ISO-8859-8", {"csiso88598i", "iso-8859-8-i", "logical"}},
        {"ISO-8859-10",
         "ISO-8859-10",
         {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
        {"ISO-8859-13", "ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
        {"ISO-8859-14", "ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
        {"ISO-8859-15",
         "ISO-8859-15",
         {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
        {"ISO-8859-16", "ISO-8859-16", {"iso-8859-16"}},
        {"KOI8-R", "KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
        {"KOI8-U", "KOI8-U", {"koi8-ru", "koi8-u"}},
        {"macintosh", "MACINTOSH", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
        {"windows-874",
         "CP874",
         {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
        {"windows-1250", "CP1250", {"cp1250", "windows-1250", "x-cp1250"}},
        {"windows-1251", "CP1251", {"cp1251", "windows-1251", "x-cp1251"}},
        {"windows-1252",
         "CP1252",
         {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1",
          "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1",
          "us-ascii", "windows-1252", "x-cp1252"}},
        {"windows-1253", "CP1253", {"cp1253", "windows-1253", "x-cp1253"}},
        {"windows-1254",
         "CP1254",
         {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599",
          "iso_8859-9", "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
        {"windows-1255", "CP1255", {"cp1255", "windows-1255", "x-cp1255"}},
        {"windows-1256", "CP1256", {"cp1256", "windows-1256", "x-cp1256"}},
        {"windows-1257", "CP1257", {"cp1257", "windows-1257", "x-cp1257"}},
        {"windows-1258", "CP1258", {"cp1258", "windows-1258", "x-cp1258"}},
        {"x-mac-cyrillic", "MAC-CYRILLIC", {"x-mac-cyrillic", "x-mac-ukrainian"}},
        {"GBK",
         "GB18030",
         {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk",
          "iso-ir-58", "x-gbk"}},
        {"gb18030", "GB18030", {"gb18030"}},
        {"Big5", "BIG5-HKSCS", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
        {"EUC-JP", "EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
        {"ISO-2022-JP", "ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
        {"Shift_JIS",
         "CP932",
         {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j",
          "x-sjis"}},
        {"EUC-KR",
         "CP949",
         {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987",
          "ks_c_5601-1989", "ksc5601", "ksc_5601", "windows-949"}},
        {"replacement",
         nullptr,
         {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr",
          "replacement"}},
        {"UTF-16BE", "UTF-16BE", {"unicodefffe", "utf-16be"}},
        {"UTF-16LE",
         "UTF-16LE",
         {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
        {"x-user-defined", nullptr, {"x-user-defined"}},
    }};
    return table;
}

// A fixed set that, unlike isspace, ignores the locale and leaves out vertical tab.
bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Returns a narrower view of the same characters, so the result lives only as long as the caller's
// buffer. Input made up only of whitespace gives an empty view.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back()))
        s.remove_suffix(1);
    return s;
}

// Changes only A to Z, so bytes from 0x80 up compare exactly, whatever the locale.
char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
    // Equal lengths are also what keeps b[i] in range in the loop below.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    }
    return true;
}

// Linear scan in which the first matching label wins. An empty or blank label matches nothing,
// because no table label is empty.
const Encoding* find_encoding(std::string_view label) {
    label = trim(label);
    for (const auto& enc : encodings()) {
        for (auto l : enc.labels) {
            if (iequals(l, label))
                return &enc;
        }
    }
    return nullptr;
}

// Exact, case-sensitive lookup by canonical name, unlike find_encoding. A name that is not in the
// table yields the first entry, UTF-8.
const Encoding& encoding_named(std::string_view name) {
    for (const auto& enc : encodings()) {
        if (enc.name == name)
            return enc;
    }
    return encodings().front();
}

// Bytes 0x80..0xFF map to the private-use area U+F780..U+F7FF.
std::string decode_user_defined(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    // Unsigned, so high bytes compare as 128 to 255 instead of as negative values where char is
    // signed.
    for (unsigned char b : bytes) {
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
        } else {
            // For example, 0xFF gives 0xF780 + 0x7F = U+F7FF.
            base::append_utf8(out, 0xF780 + (b - 0x80));
        }
    }
    return out;
}

// Converts in a loop, putting one U+FFFD in place of each stretch iconv rejects and then resuming
// after it. The unit argument is how many bytes to skip on such an error: 2 for UTF-16, 1
// otherwise.
std::string decode_with_iconv(std::string_view bytes, const char* from, std::size_t unit) {
    iconv_t cd = ::iconv_open("UTF-8", from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        // A glibc without the converter: the closest we can do is lossy UTF-8.
        return base::to_valid_utf8(bytes);
    }
    std::string out;
    // Four bytes is the longest UTF-8 form of a code point, so one pass usually suffices; 10 input
    // bytes get 56. The extra 16 keep room for the final flush when the input is empty.
    std::string buffer(bytes.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        char* dst = buffer.data();
        std::size_t dst_left = buffer.size();
        std::size_t rc = ::iconv(cd, &in, &in_left, &dst, &dst_left);
        // Saved at once, because the append below may allocate and change errno.
        int err = errno;
        // Output produced before an error is kept first, so the replacement character lands in the
        // right place.
        out.append(buffer.data(), buffer.size() - dst_left);
        if (rc != static_cast<std::size_t>(-1))
            break;
        // Only the output buffer was full. iconv has already advanced in and in_left, so the next
        // pass continues from there with an emptied buffer.
        if (err == E2BIG)
            continue;
        out.append(kReplacement);
        if (err == EILSEQ) {
            // Skipping a whole unit keeps UTF-16 aligned. For the UTF-16LE bytes 00 DC 41 00, the
            // lone surrogate becomes U+FFFD and 41 00 still reads as "A"; skipping one byte would
            // pair DC with 41. The min keeps in_left from wrapping below zero.
            std::size_t skip = std::min(unit, in_left);
            in += skip;
            in_left -= skip;
            ::iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial shift state
        } else {
            break;  // EINVAL: the input ends inside a sequence
        }
    }
    // Flush a stateful encoder's final shift sequence (ISO-2022-JP).
    char* dst = buffer.data();
    std::size_t dst_left = buffer.size();
    ::iconv(cd, nullptr, nullptr, &dst, &dst_left);
    out.append(buffer.data(), buffer.size() - dst_left);
    ::iconv_close(cd);
    return out;
}

std::string decode_as(const Encoding& enc, std::string_view bytes) {
    if (enc.name == "UTF-8")
        return base::to_valid_utf8(bytes);
    // The labels of this entry are never really decoded: any non-empty input collapses to a single
    // U+FFFD.
    if (enc.name == "replacement")
        return bytes.empty() ? std::string() : std::string(kReplacement);
    if (enc.name == "x-user-defined")
        return decode_user_defined(bytes);
    std::size_t unit = enc.name.starts_with("UTF-16") ? 2 : 1;
    return decode_with_iconv(bytes, enc.iconv_name, unit);
}

}  // namespace

// The returned view points at a string literal in the table, not at the label, so it outlives the
// argument.
std::optional<std::string_view> encoding_for_label(std::string_view label) {
    if (const Encoding* enc = find_encoding(label))
        return enc->name;
    return std::nullopt;
}

// Walks the parameters from one semicolon to the next, with pos as the offset of the current one
// in content_type. The first charset parameter wins. Its value is not checked against the table,
// and "charset=" gives an empty string, not nullopt.
std::optional<std::string> content_type_charset(std::string_view content_type) {
    std::size_t pos = content_type.find(';');
    while (pos != std::string_view::npos) {
        std::string_view rest = content_type.substr(pos + 1);
        std::size_t eq = rest.find('=');
        std::size_t semi = rest.find(';');
        if (eq == std::string_view::npos)
            return std::nullopt;
        // A parameter without "=" is skipped, as foo is in "text/html; foo; charset=x"; otherwise
        // its name would be read as "foo; charset".
        if (semi != std::string_view::npos && semi < eq) {
            pos = pos + 1 + semi;
            continue;
        }
        std::string_view name = trim(rest.substr(0, eq));
        std::string_view value_part = rest.substr(eq + 1);
        while (!value_part.empty() && is_ascii_space(value_part.front()))
            value_part.remove_prefix(1);
        std::string value;
        std::size_t consumed = 0;
        if (!value_part.empty() && value_part.front() == '"') {
            std::size_t i = 1;
            for (; i < value_part.size() && value_part[i] != '"'; ++i) {
                // A backslash makes the next character literal, so an escaped quote does not end
                // the value. A backslash at the very end of the input is kept as it is.
                if (value_part[i] == '\\' && i + 1 < value_part.size())
                    ++i;
                value.push_back(value_part[i]);
            }
            // The search starts at the closing quote, so a semicolon inside the quotes does not
            // end the parameter. With no closing quote, i is at the end and the result is npos.
            consumed = value_part.find(';', i);
        } else {
            consumed = value_part.find(';');
            value = std::string(trim(value_part.substr(0, consumed)));
        }
        if (iequals(name, "charset"))
            return value;
        if (consumed == std::string_view::npos)
            return std::nullopt;
        // consumed counts from value_part, a view into content_type, so pointer arithmetic turns
        // it back into an absolute offset. In "a;b=c;charset=x", value_part starts at 4 and
        // consumed is 1, giving 5, the second semicolon.
        pos = static_cast<std::size_t>(value_part.data() + consumed - content_type.data());
    }
    return std::nullopt;
}

std::string decode_text(std::string_view bytes, std::optional<std::string_view> charset_label) {
    if (bytes.starts_with("\xEF\xBB\xBF"))
        return decode_as(encoding_named("UTF-8"), bytes.substr(3));
    if (bytes.starts_with("\xFE\xFF"))
        return decode_as(encoding_named("UTF-16BE"), bytes.substr(2));
    if (bytes.starts_with("\xFF\xFE"))
        return decode_as(encoding_named("UTF-16LE"), bytes.substr(2));
    // A missing label and an unrecognised one both leave enc null, and the next line then chooses
    // UTF-8.
    const Encoding* enc = charset_label ? find_encoding(*charset_label) : nullptr;
    return decode_as(enc ? *enc : encoding_named("UTF-8"), bytes);
}

}  // namespace agent_runner
