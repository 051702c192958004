// Test helpers for the libuci stand-in: temporary directories, package dumps and exports
#include "uci_test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tltemp.h"

namespace ucitest {

// Gives tests a throwaway configuration directory and turns parsed packages into text they can
// compare. TempDir owns the directory and its files, and Config ties a uci context to such a
// directory, with a save directory inside it. Failures while setting up abort the program, whereas
// the checks in dump and export_text are recorded by the test framework and let the test go on.
TempDir::TempDir()
{
	std::string tmpl = tltest::temp_template("uci-test");
	const char *made = mkdtemp(tmpl.data());
	if (made == nullptr)
		abort();
	path_ = made;
}

TempDir::~TempDir()
{
	// FTW_DEPTH visits the contents before their directory, so remove finds each directory empty.
	// FTW_PHYS does not follow symbolic links: the link goes, its target stays.
	nftw(path_.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); },
	     16, FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::write(const std::string &name, const std::string &contents) const
{
	std::string file = path_ + "/" + name;
	int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	if (fd < 0)
		abort();
	size_t done = 0;
	while (done < contents.size()) {
		// A write may take only part of the data, so the loop continues from done. The :: is
		// needed because the member function of the same name hides the system call.
		ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
		if (n <= 0)
			abort();
		done += static_cast<size_t>(n);
	}
	close(fd);
	return file;
}

Config::Config() : ctx_(uci_alloc_context())
{
	// The tests run in order and stop at the first failure, so a null context is never used. The
	// second configuration directory is a path inside the temporary one that is not created here,
	// which keeps the system's own settings out.
	if (ctx_ == nullptr || uci_set_confdir(ctx_, dir_.path().c_str()) != UCI_OK ||
	    uci_set_conf2dir(ctx_, (dir_.path() + "/no-override").c_str()) != UCI_OK ||
	    uci_set_savedir(ctx_, (dir_.path() + "/" + SAVE_DIR).c_str()) != UCI_OK ||
	    mkdir((dir_.path() + "/" + SAVE_DIR).c_str(), 0700) != 0)
		abort();
}

Config::~Config()
{
	// Runs before the members are destroyed, so the directory still exists while the context is
	// freed.
	uci_free_context(ctx_);
}

namespace {

std::string visible(const char *s)
{
	std::string out;
	for (; *s != '\0'; s++) {
		// Where char is signed, a byte such as 0xc3 would be negative, count as less than 32 and
		// be escaped; as unsigned it passes through unchanged.
		unsigned char c = static_cast<unsigned char>(*s);
		// Doubling the backslash keeps the text unambiguous: a newline gives \n, a backslash
		// followed by n gives \\n.
		if (c == '\\')
			out += "\\\\";
		else if (c == '\n')
			out += "\\n";
		else if (c == '\r')
			out += "\\r";
		else if (c == '\t')
			out += "\\t";
		else if (c < 32 || c == 127) {
			char buf[8];
			snprintf(buf, sizeof(buf), "\\x%02x", c);
			out += buf;
		} else
			out += static_cast<char>(c);
	}
	return out;
}

} // namespace

// One line for each section, as "name type" with " anonymous" added if it has no given name, then
// a line for each option: "  opt=value", or "  opt=[a,b]" for a list. Links back to the package
// and section are checked on the way.
std::string dump(const uci_package *p)
{
	std::string out;
	uci_element *e;
	uci_foreach_element(&p->sections, e) {
		uci_section *s = uci_to_section(e);
		EXPECT_EQ(e->type, UCI_TYPE_SECTION);
		EXPECT_EQ(s->package, p);
		out += std::string(e->name) + " " + visible(s->type) + (s->anonymous ? " anonymous" : "") + "\n";
		uci_element *oe;
		uci_foreach_element(&s->options, oe) {
			uci_option *o = uci_to_option(oe);
			EXPECT_EQ(oe->type, UCI_TYPE_OPTION);
			EXPECT_EQ(o->section, s);
			out += "  " + std::string(oe->name) + "=";
			if (o->type == UCI_TYPE_STRING) {
				out += visible(o->v.string);
			} else {
				out += "[";
				uci_element *item;
				bool first = true;
				uci_foreach_element(&o->v.list, item) {
					EXPECT_EQ(item->type, UCI_TYPE_ITEM);
					out += (first ? "" : ",") + visible(item->name);
					first = false;
				}
				out += "]";
			}
			out += "\n";
		}
	}
	return out;
}

std::string export_text(uci_context *ctx, uci_package *p, bool header)
{
	char *buf = nullptr;
	size_t len = 0;
	FILE *f = open_memstream(&buf, &len);
	if (f == nullptr)
		abort();
	int r = uci_export(ctx, f, p, header);
	// The stream sets buf and len to their final values when it is closed, so this has to come
	// before they are read.
	fclose(f);
	std::string text(buf, len);
	free(buf);
	EXPECT_EQ(r, UCI_OK);
	return text;
}

std::string error_text(uci_context *ctx, const char *prefix)
{
	char *text = nullptr;
	uci_get_errorstr(ctx, &text, prefix);
	std::string out = text != nullptr ? text : "(null)";
	free(text);
	return out;
}

} // namespace ucitest
