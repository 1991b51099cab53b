/*
 * Finds the PATH value in the raw output of a shell. scan_env_dump cuts out the text after the
 * first marker and up to the second, passes that piece through strip_terminal_escapes, and then
 * looks at it line by line. The stripper is a state machine over whole UTF-8 characters, whose
 * state says which kind of terminal sequence is being skipped. The markers are searched in the raw
 * text, so whatever start-up files print before the first one is never parsed.
 */
#include "zudad-ozizu-zavavu/startup/env_dump.hpp"

#include "base/util/utf8.hpp"

namespace zudad {

std::string strip_terminal_escapes(std::string_view text) {
    enum class St { Ground, Esc, EscInter, Csi, Osc, Str };
    St st = St::Ground;
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        // A length of 0 is treated as one byte, so the loop always moves forward, even on
        // malformed input.
        std::size_t len = base::utf8_sequence_at(text, pos);
        if (len == 0)
            len = 1;
        auto b0 = static_cast<unsigned char>(text[pos]);
        // Code points below U+00A0 matter to the grammar; C1 controls arrive as C2 80..9F.
        unsigned cp = 0x100;
        // The bytes C2 9B give 0x9B, a control that opens a sequence, while "é" (C3 A9) stays at
        // 0x100 and counts as printable.
        if (len == 1)
            cp = b0;
        else if (len == 2 && b0 == 0xC2 && static_cast<unsigned char>(text[pos + 1]) < 0xA0)
            cp = static_cast<unsigned char>(text[pos + 1]);
        std::string_view ch = text.substr(pos, len);
        pos += len;

        if (cp == 0x18 || cp == 0x1A) {  // CAN, SUB abort any sequence
            st = St::Ground;
            continue;
        }
        if (cp == 0x1B) {
            st = St::Esc;
            continue;
        }
        switch (st) {
            case St::Ground:
                if (cp == '\n')
                    out += '\n';
                else if (cp == 0x9B)
                    st = St::Csi;
                else if (cp == 0x9D)
                    st = St::Osc;
                else if (cp == 0x90 || cp == 0x98 || cp == 0x9E || cp == 0x9F)
                    st = St::Str;
                else if (cp >= 0x20 && cp != 0x7F && !(cp >= 0x80 && cp < 0xA0))
                    out += ch;
                break;
            case St::Esc:
                if (cp == '[')
                    st = St::Csi;
                else if (cp == ']')
                    st = St::Osc;
                else if (cp == 'P' || cp == 'X' || cp == '^' || cp == '_')
                    st = St::Str;
                else if (cp >= 0x20 && cp <= 0x2F)
                    st = St::EscInter;
                else if (cp == '\n')
                    out += '\n';
                else if (cp >= 0x30)
                    st = St::Ground;  // final byte (or something that cannot continue)
                break;
            case St::EscInter:
            case St::Csi: {
                // In ESC [ 3 1 m the digits lie below 0x40 and are skipped, and "m" (0x6D) ends
                // the sequence. In ESC ( B the "B" ends it, any byte from 0x30 being final there.
                const unsigned final_lo = st == St::Csi ? 0x40 : 0x30;
                // A line feed inside a sequence is kept, so that two lines of the dump do not run
                // together.
                if (cp == '\n')
                    out += '\n';
                else if (cp >= final_lo && cp <= 0x7E)
                    st = St::Ground;
                else if (cp > 0x7E)
                    st = St::Ground;
                break;
            }
            // BEL ends an OSC but not the strings of the next case. Line feeds inside either are
            // dropped.
            case St::Osc:
                if (cp == 0x07 || cp == 0x9C)
                    st = St::Ground;
                break;
            case St::Str:
                if (cp == 0x9C)
                    st = St::Ground;
                break;
        }
    }
    return out;
}

EnvDumpScan scan_env_dump(std::string_view output) {
    EnvDumpScan scan;
    auto first = output.find(kEnvDumpMarker);
    if (first == std::string_view::npos)
        return scan;
    scan.has_marker = true;
    std::string_view piece = output.substr(first + kEnvDumpMarker.size());
    // Without a second marker everything up to the end of the output is scanned.
    if (auto second = piece.find(kEnvDumpMarker); second != std::string_view::npos)
        piece = piece.substr(0, second);
    // Stripping comes before the split into lines, since an escape sequence or control character
    // in front of "PATH" would make the name comparison fail.
    const std::string clean = base::to_valid_utf8(strip_terminal_escapes(piece));
    std::string_view rest = clean;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        // The split is at the first "=", so later ones stay in the value, and "MYPATH=/x" does not
        // match. Each match overwrites the one before, and "PATH=" yields an empty string, not
        // nullopt.
        auto eq = line.find('=');
        if (eq != std::string_view::npos && line.substr(0, eq) == "PATH")
            scan.path = std::string(line.substr(eq + 1));
    }
    return scan;
}

}  // namespace zudad
