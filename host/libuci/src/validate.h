// Character classes of package, section, option and type names and of values
#pragma once

namespace libuci {

constexpr bool is_name_char(unsigned char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The parser's notion of white space (isspace in the C locale).
constexpr bool is_space(unsigned char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Non-empty, and either name characters only (name) or printable ASCII
// 33..126; package adds '-' to the name characters.
constexpr bool validate_str(const char *str, bool name, bool package)
{
	if (*str == '\0')
		return false;
	for (; *str != '\0'; str++) {
		unsigned char c = static_cast<unsigned char>(*str);
		if (is_name_char(c))
			continue;
		if (c == '-' && package)
			continue;
		if (name || c < 33 || c > 126)
			return false;
	}
	return true;
}

// A package name in a lookup path: non-empty printable ASCII.
constexpr bool validate_package(const char *str) { return validate_str(str, false, true); }
// A section type: non-empty printable ASCII.
constexpr bool validate_type(const char *str) { return validate_str(str, false, false); }
// A section or option name: [A-Za-z0-9_]+.
constexpr bool validate_name(const char *str) { return validate_str(str, true, false); }

// A value: no control characters other than TAB, LF and CR.
constexpr bool validate_text(const char *str)
{
	for (; *str != '\0'; str++) {
		unsigned char c = static_cast<unsigned char>(*str);
		if ((c < 32 && c != '\t' && c != '\n' && c != '\r') || c == 127)
			return false;
	}
	return true;
}

} // namespace libuci
