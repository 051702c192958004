// tlprogram.h - argv that runs a built program from a unit test, through the user-mode emulator in a cross build
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

// The emulator command as words separated by spaces; empty in a native build.
#ifndef TL_EMULATOR
#define TL_EMULATOR ""
#endif

namespace tltest {

// Whether the built programs run under a user-mode emulator here.
inline bool emulated()
{
	return TL_EMULATOR[0] != '\0';
}

// The emulator's words (if any), then the program and its arguments, for
// execvp(file(), argv()) or posix_spawnp. Build it before fork(): the child only execs.
class program_argv {
public:
	program_argv(std::initializer_list<std::string> args)
	{
		std::string emulator = TL_EMULATOR;
		size_t at = 0;
		while (at < emulator.size()) {
			size_t end = emulator.find(' ', at);
			if (end == std::string::npos)
				end = emulator.size();
			if (end > at)
				words_.push_back(emulator.substr(at, end - at));
			at = end + 1;
		}
		words_.insert(words_.end(), args);
		for (std::string &w : words_)
			ptrs_.push_back(w.data());
		ptrs_.push_back(nullptr);
	}
	program_argv(const program_argv &) = delete;
	program_argv &operator=(const program_argv &) = delete;

	const char *file() const { return words_.front().c_str(); }
	char *const *argv() const { return ptrs_.data(); }

private:
	std::vector<std::string> words_;
	std::vector<char *> ptrs_;
};

} // namespace tltest
