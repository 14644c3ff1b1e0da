/*
 * Holds printf-style message texts for the text codecs. These cover an unknown format number (%d)
 * and input that is not valid in, or cannot be converted to, a named format (%s). The rest are
 * display names of the copy, hexadecimal, Base64, UU and XX formats.
 */
#pragma once
// Message texts of the text codecs (Qn_CrUtils).

namespace korvel::qn_crconst {

inline constexpr const char* sstringformatexists = "String Format \"%d\" not exists.";
inline constexpr const char* sinvalidstringformat = "Input is not an valid %s Format.";
inline constexpr const char* sinvalidformatstring = "Input can not be convert to %s Format.";
inline constexpr const char* sfmt_copy = "copy Input to Output";
inline constexpr const char* sfmt_hex = "Hexadecimal";
inline constexpr const char* sfmt_hexl = "Hexadecimal lowercase";
inline constexpr const char* sfmt_mime64 = "MIME Base 64";
inline constexpr const char* sfmt_uu = "UU Coding";
inline constexpr const char* sfmt_xx = "XX Coding";

}  // namespace korvel::qn_crconst
