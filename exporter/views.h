// views.h - pieces of a std::string_view without the C++ runtime (substr throws; these clamp)
#ifndef TARNLET_EXPORTER_VIEWS_H
#define TARNLET_EXPORTER_VIEWS_H

#include <stddef.h>

#include <string_view>

namespace tl::exporter {

// The bytes of s from pos on, at most n of them; empty when pos lies past the end.
constexpr std::string_view view_part(std::string_view s, size_t pos, size_t n = std::string_view::npos)
{
	if (pos >= s.size())
		return std::string_view();
	size_t left = s.size() - pos;
	return std::string_view(s.data() + pos, n < left ? n : left);
}

} // namespace tl::exporter

#endif
