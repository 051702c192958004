// Parser of the configuration file format: statements, quoting, escapes, comments and line joins
#include "parser.h"

#include <stdlib.h>
#include <string.h>

#include "elements.h"
#include "errors.h"
#include "validate.h"

namespace libuci {

namespace {

// The input is read one line at a time into a "buffer" [start, end) of the
// file contents; a quoted string or a line join extends it by the lines that
// follow. A NUL byte, a comment or the cut after an unquoted token that ends
// in ';' shortens it (end < next), and the following line starts at next.
struct parser
{
	struct uci_context *ctx;
	struct uci_package *package;
	struct uci_section *section;
	const char *data;
	size_t len;
	size_t start;
	size_t pos;
	size_t end;
	size_t next;
	int line;
	// The statement just parsed was ended by a ';' of its own.
	bool semicolon;
	// The arguments of the current statement, each NUL-terminated.
	char *args;
	size_t args_cap;
	size_t args_len;
	const char *reason;
	bool oom;
};

char cur(const parser &p)
{
	return p.pos < p.end ? p.data[p.pos] : '\0';
}

bool error(parser &p, const char *reason)
{
	p.reason = reason;
	return false;
}

bool out_of_memory(parser &p)
{
	p.oom = true;
	return false;
}

// The end of the line that starts at from (just after its LF, or the end of the data).
size_t line_end(const parser &p, size_t from)
{
	const void *lf = memchr(p.data + from, '\n', p.len - from);
	return lf != nullptr ? static_cast<size_t>(static_cast<const char *>(lf) - p.data) + 1 : p.len;
}

// A NUL byte ends the line that holds it: the rest of that line is never read.
size_t cut_at_nul(const parser &p, size_t from, size_t to)
{
	const void *nul = memchr(p.data + from, '\0', to - from);
	return nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - p.data) : to;
}

// Starts a new buffer with the next line; false at the end of the data.
bool next_line(parser &p)
{
	if (p.next >= p.len)
		return false;
	p.start = p.pos = p.next;
	p.next = line_end(p, p.next);
	p.end = cut_at_nul(p, p.start, p.next);
	p.line++;
	return true;
}

// Appends the next line to the current buffer; false at the end of the data
// or when the buffer was cut short.
bool extend(parser &p)
{
	if (p.end != p.next || p.next >= p.len)
		return false;
	size_t to = line_end(p, p.next);
	p.line++;
	p.end = cut_at_nul(p, p.next, to);
	p.next = to;
	return true;
}

bool addc(parser &p, char c)
{
	if (p.args_len + 1 >= p.args_cap) {
		size_t cap = p.args_cap * 2;
		char *grown = static_cast<char *>(realloc(p.args, cap));
		if (grown == nullptr)
			return out_of_memory(p);
		p.args = grown;
		p.args_cap = cap;
	}
	p.args[p.args_len++] = c;
	return true;
}

void skip_whitespace(parser &p)
{
	while (p.pos < p.end && is_space(static_cast<unsigned char>(p.data[p.pos])))
		p.pos++;
}

// After a backslash (pos is on it): a line end joins the next line,
// anything else is taken literally.
bool parse_backslash(parser &p)
{
	p.pos++;
	if (p.pos >= p.end)
		return true;
	char c = p.data[p.pos];
	bool lf = c == '\n' && p.pos + 1 == p.end;
	bool crlf = c == '\r' && p.pos + 2 == p.end && p.data[p.pos + 1] == '\n';
	if (lf || crlf) {
		p.pos = p.end;
		extend(p);
		return true;
	}
	p.pos++;
	return addc(p, c);
}

bool parse_single_quote(parser &p)
{
	for (;;) {
		if (p.pos >= p.end) {
			if (!extend(p))
				return error(p, "EOF with unterminated '");
			continue;
		}
		char c = p.data[p.pos++];
		if (c == '\'')
			return true;
		if (!addc(p, c))
			return false;
	}
}

bool parse_double_quote(parser &p)
{
	for (;;) {
		if (p.pos >= p.end) {
			if (!extend(p))
				return error(p, "EOF with unterminated \"");
			continue;
		}
		char c = p.data[p.pos];
		if (c == '"') {
			p.pos++;
			return true;
		}
		if (c == '\\') {
			if (!parse_backslash(p))
				return false;
			continue;
		}
		p.pos++;
		if (!addc(p, c))
			return false;
	}
}

// One argument: unquoted, quoted and escaped pieces up to white space, a
// comment, a ';' or the end of the buffer.
bool parse_str(parser &p)
{
	// Only plain characters so far: the text is still where it was read.
	bool plain = true;
	for (;;) {
		char c = cur(p);
		switch (c) {
		case '\'':
			p.pos++;
			plain = false;
			if (!parse_single_quote(p))
				return false;
			break;
		case '"':
			p.pos++;
			plain = false;
			if (!parse_double_quote(p))
				return false;
			break;
		case '#':
			p.end = p.pos;
			return true;
		case '\0':
			return true;
		case ';':
			// The terminator of an argument read in place lands on the ';',
			// so the rest of the line is lost.
			if (plain)
				p.end = p.pos;
			return true;
		case '\\':
			plain = false;
			if (!parse_backslash(p))
				return false;
			break;
		default:
			p.pos++;
			if (!addc(p, c))
				return false;
			break;
		}
		c = cur(p);
		if (c == '\0' || is_space(static_cast<unsigned char>(c)))
			return true;
	}
}

// The next argument, as an offset into p.args. A ';' in its place ends the
// statement and gives an empty argument.
bool next_arg(parser &p, bool required, bool name, bool package, size_t *arg)
{
	skip_whitespace(p);
	*arg = p.args_len;
	if (cur(p) == ';') {
		p.pos++;
		p.semicolon = true;
	} else if (!parse_str(p))
		return false;
	if (!addc(p, '\0'))
		return false;
	const char *text = p.args + *arg;
	if (text[0] == '\0')
		return required ? error(p, "insufficient arguments") : true;
	if (name && !validate_str(text, true, package))
		return error(p, "invalid character in name field");
	return true;
}

bool assert_eol(parser &p)
{
	size_t arg;
	if (!next_arg(p, false, false, false, &arg))
		return false;
	if (p.args[arg] != '\0' && (p.ctx->flags & UCI_FLAG_STRICT))
		return error(p, "too many arguments");
	return true;
}

// "package NAME": the package name is that of the file, so this is only checked.
bool parse_package(parser &p)
{
	size_t name;
	return next_arg(p, true, true, true, &name) && assert_eol(p);
}

bool parse_config_statement(parser &p)
{
	size_t type_arg, name_arg;
	if (!next_arg(p, true, false, false, &type_arg))
		return false;
	if (!validate_type(p.args + type_arg))
		return error(p, "invalid character in type field");
	if (!next_arg(p, false, true, false, &name_arg) || !assert_eol(p))
		return false;
	const char *type = p.args + type_arg;
	const char *name = p.args + name_arg;

	if (name[0] != '\0') {
		struct uci_element *e = lookup_list(&p.package->sections, name);
		if (e != nullptr) {
			struct uci_section *s = uci_to_section(e);
			if (strcmp(s->type, type) != 0) {
				if (p.ctx->flags & UCI_FLAG_STRICT)
					return error(p, "section of different type overwrites prior section with same name");
				if (!section_set_type(s, type))
					return out_of_memory(p);
			}
			p.section = s;
			return true;
		}
	}
	p.section = section_add(p.package, type, name);
	return p.section != nullptr || out_of_memory(p);
}

bool parse_option(parser &p, bool list)
{
	if (p.section == nullptr)
		return error(p, "option/list command found before the first section");
	size_t name_arg, value_arg;
	if (!next_arg(p, true, true, false, &name_arg) ||
	    !next_arg(p, false, false, false, &value_arg) || !assert_eol(p))
		return false;
	const char *name = p.args + name_arg;
	const char *value = p.args + value_arg;
	if (list)
		return option_add_list(p.section, name, value) || out_of_memory(p);
	if (value[0] == '\0')
		return true;
	return option_set(p.section, name, value) || out_of_memory(p);
}

bool keyword_is(const char *word, size_t len, const char *full)
{
	return (len == 1 && word[0] == full[0]) || (len == strlen(full) && memcmp(word, full, len) == 0);
}

// All statements of one buffer, separated by ';'.
bool parse_line(parser &p)
{
	p.semicolon = false;
	for (;;) {
		skip_whitespace(p);
		// A ';' promises another statement: a line that ends after it is an invalid command.
		if (cur(p) == '\0')
			return p.semicolon ? error(p, "invalid command") : true;
		p.semicolon = false;
		// The keyword is split from its arguments by a space or a TAB only.
		const char *word = p.data + p.pos;
		while (p.pos < p.end && p.data[p.pos] != ' ' && p.data[p.pos] != '\t')
			p.pos++;
		size_t len = static_cast<size_t>(p.data + p.pos - word);
		if (word[0] == '#')
			return true;
		bool separated = p.pos < p.end;
		if (separated)
			p.pos++;
		p.args_len = 0;

		bool ok;
		if (separated && keyword_is(word, len, "package")) {
			ok = parse_package(p);
		} else if (separated && keyword_is(word, len, "config")) {
			ok = parse_config_statement(p);
		} else if (separated && keyword_is(word, len, "option")) {
			ok = parse_option(p, false);
		} else if (separated && keyword_is(word, len, "list")) {
			ok = parse_option(p, true);
		} else {
			p.pos = static_cast<size_t>(word - p.data);
			ok = error(p, "invalid command");
		}
		if (!ok)
			return false;
	}
}

// Sets the parser on data with its first room for a line's words; false when memory is short.
bool parser_start(parser &p, const char *data, size_t len)
{
	p.data = data;
	p.len = len;
	p.args_cap = 256;
	p.args = static_cast<char *>(malloc(p.args_cap));
	return p.args != nullptr;
}

} // namespace

int parse_config(struct uci_context *ctx, struct uci_package *package, const char *data, size_t len)
{
	parser p{};
	if (!parser_start(p, data, len))
		return UCI_ERR_MEM;
	p.ctx = ctx;
	p.package = package;

	int result = UCI_OK;
	while (next_line(p)) {
		if (parse_line(p))
			continue;
		if (p.oom) {
			result = UCI_ERR_MEM;
			break;
		}
		if (!set_parse_error(ctx, p.reason, p.line, static_cast<int>(p.pos - p.start))) {
			result = UCI_ERR_MEM;
			break;
		}
		if (ctx->flags & UCI_FLAG_PERROR) {
			ctx->err = UCI_ERR_PARSE;
			uci_perror(ctx, nullptr);
			ctx->err = UCI_OK;
		}
		if (ctx->flags & UCI_FLAG_STRICT) {
			result = UCI_ERR_PARSE;
			break;
		}
	}
	free(p.args);
	return result;
}

int parse_change_lines(const char *data, size_t len, void (*command)(void *priv, char *text), void *priv)
{
	parser p{};
	if (!parser_start(p, data, len))
		return UCI_ERR_MEM;

	int result = UCI_OK;
	while (next_line(p)) {
		skip_whitespace(p);
		if (cur(p) == '\0')
			continue;
		p.args_len = 0;
		size_t arg;
		if (!next_arg(p, false, false, false, &arg)) {
			if (p.oom) {
				result = UCI_ERR_MEM;
				break;
			}
			continue;
		}
		if (p.args[arg] != '\0')
			command(priv, p.args + arg);
	}
	free(p.args);
	return result;
}

} // namespace libuci
