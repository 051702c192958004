// Test helpers for the libuci stand-in: a temporary configuration directory and package dumps
#pragma once

#include <string>

#include <uci.h>

namespace ucitest {

// A private directory under /tmp, removed with everything in it.
class TempDir
{
public:
	TempDir();
	~TempDir();
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;

	const std::string &path() const { return path_; }
	// Writes (replaces) a file in the directory and returns its path.
	std::string write(const std::string &name, const std::string &contents) const;

private:
	std::string path_;
};

// The save directory of a Config's context, inside its configuration directory.
constexpr const char SAVE_DIR[] = "save";

// A context reading from a temporary configuration directory (the override
// directory points to a missing one, so that the host's files cannot interfere;
// change files are read from SAVE_DIR in it, after the default save directory).
class Config
{
public:
	Config();
	~Config();
	Config(const Config &) = delete;
	Config &operator=(const Config &) = delete;

	uci_context *ctx() const { return ctx_; }
	const TempDir &dir() const { return dir_; }
	std::string write(const std::string &name, const std::string &contents) const { return dir_.write(name, contents); }

private:
	TempDir dir_;
	uci_context *ctx_;
};

// One line per section ("name type" plus " anonymous") and per option
// ("  name=value" or "  name=[item,item]"); backslash as \\, control characters as \n, \r, \t, \xNN.
std::string dump(const uci_package *p);

// The text uci_export writes for the package.
std::string export_text(uci_context *ctx, uci_package *p, bool header);

// The last error text of the context (uci_get_errorstr).
std::string error_text(uci_context *ctx, const char *prefix);

} // namespace ucitest
