// exposition.cpp - the agent's get_data reply as Prometheus text format 0.0.4
#include "exposition.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
#include <libubox/blobmsg.h>
}

#include "families.h"

namespace tl::exporter {

namespace {

// A number of the reply, integers kept exact. A double that a family worked out from an
// integer may come with its text's digits: then it is the decimal i / 10^places.
struct number {
	bool is_double;
	int64_t i;
	double d;
	int places = -1;
};

// Below this, a decimal m / 10^places (m without trailing zeros) is the shortest that reads
// back to the double nearest it: the doubles there lie closer together than 10^-places.
constexpr int64_t DECIMAL_EXACT = int64_t{1} << 50;

// The double nearest i / 10^places, with i / 10^places as its text when that is its shortest decimal.
number decimal_number(double d, int64_t m, int places)
{
	while (places > 0 && m % 10 == 0) {
		m /= 10;
		places--;
	}
	if (m >= DECIMAL_EXACT || m <= -DECIMAL_EXACT)
		return number{true, 0, d};
	return number{true, m, d, places};
}

// The decimal m / 10^places, m below DECIMAL_EXACT: its text is all there is to it, so the
// double (a division) is not worked out.
number small_decimal(int64_t m, int places)
{
	while (places > 0 && m % 10 == 0) {
		m /= 10;
		places--;
	}
	return number{true, m, 0, places};
}

std::string_view name_of(const blob_attr *a)
{
	const blobmsg_hdr *hdr = static_cast<const blobmsg_hdr *>(blob_data(a));
	return std::string_view(reinterpret_cast<const char *>(hdr->name), blobmsg_namelen(hdr));
}

// Whether the first and the last word of n bytes (n at least a word) are the same at a and at b.
template <typename W>
inline bool same_ends(const char *a, const char *b, size_t n)
{
	W a0, b0, a1, b1;
	memcpy(&a0, a, sizeof a0);
	memcpy(&b0, b, sizeof b0);
	memcpy(&a1, a + n - sizeof a1, sizeof a1);
	memcpy(&b1, b + n - sizeof b1, sizeof b1);
	return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

// Whether n bytes at a and at b are the same; names are short, so up to 16 bytes are compared
// as two words that may overlap, each read within the n bytes.
inline bool same_bytes(const char *a, const char *b, size_t n)
{
	if (n >= 8)
		return n > 16 ? memcmp(a, b, n) == 0 : same_ends<uint64_t>(a, b, n);
	if (n >= 4)
		return same_ends<uint32_t>(a, b, n);
	if (n >= 2)
		return a[0] == b[0] && a[n - 1] == b[n - 1] && (n == 2 || a[1] == b[1]);
	return n == 0 || a[0] == b[0];
}

// Names compared as most of them differ: by length first, then their bytes.
inline bool same_name(std::string_view a, std::string_view b)
{
	return a.size() == b.size() && same_bytes(a.data(), b.data(), a.size());
}

bool is_container(const blob_attr *a)
{
	return blob_is_extended(a) && (blobmsg_type(a) == BLOBMSG_TYPE_TABLE || blobmsg_type(a) == BLOBMSG_TYPE_ARRAY);
}

// Set while the module being written was found well-formed as a whole, down to the depth
// that anything here reads: its attributes need no second look.
bool checked_module;

// Calls fn(child) for the well-formed children of a table or array, in order; a malformed
// child ends the walk, since nothing behind it can be trusted.
// (Stepped as blobmsg_for_each_attr steps, each child's first word read once.)
template <typename F>
void for_each_child(const blob_attr *container, F fn)
{
	bool named = blob_is_extended(container) && blobmsg_type(container) == BLOBMSG_TYPE_TABLE;
	bool check = !checked_module;
	const char *pos = static_cast<const char *>(blobmsg_data(container));
	size_t rem = blobmsg_data_len(container);
	while (rem >= sizeof(blob_attr)) {
		const blob_attr *child = reinterpret_cast<const blob_attr *>(pos);
		size_t pad = ((be32_to_cpu(child->id_len) & BLOB_ATTR_LEN_MASK) + BLOB_ATTR_ALIGN - 1) &
			     ~static_cast<size_t>(BLOB_ATTR_ALIGN - 1);
		if (pad > rem || pad < sizeof(blob_attr))
			return;
		if (check && !blobmsg_check_attr(const_cast<blob_attr *>(child), named))
			return;
		if (!fn(child))
			return;
		pos += pad;
		rem -= pad;
	}
}

bool is_container(const blob_attr *a);

// What blobmsg_check_attr(a, named) answers, worked out here without a call per attribute
// from the attribute's first word (host order) and bytes: a whole header, a name ended by NUL
// (one, when named), and a payload of its type's size.
inline bool attr_checks(const blob_attr *a, uint32_t id_len, bool named)
{
	size_t raw = id_len & BLOB_ATTR_LEN_MASK;
	if (raw < sizeof(blob_attr))
		return false;
	const char *data = static_cast<const char *>(blob_data(a));
	size_t len = raw - sizeof(blob_attr);
	if (id_len & BLOB_ATTR_EXTENDED) {
		if (len < sizeof(blobmsg_hdr))
			return false;
		const blobmsg_hdr *hdr = reinterpret_cast<const blobmsg_hdr *>(data);
		size_t namelen = blobmsg_namelen(hdr);
		size_t head = static_cast<size_t>(blobmsg_hdrlen(static_cast<unsigned>(namelen)));
		if ((named && !namelen) || len < head || hdr->name[namelen] != 0)
			return false;
		data += head;
		len -= head;
	} else if (named) {
		return false;
	}
	switch ((id_len & BLOB_ATTR_ID_MASK) >> BLOB_ATTR_ID_SHIFT) {
	case BLOBMSG_TYPE_UNSPEC:
	case BLOBMSG_TYPE_ARRAY:
	case BLOBMSG_TYPE_TABLE:
		return true;
	case BLOBMSG_TYPE_STRING:
		return len >= 1 && data[len - 1] == 0;
	case BLOBMSG_TYPE_INT64:
		return len == 8;
	case BLOBMSG_TYPE_INT32:
		return len == 4;
	case BLOBMSG_TYPE_INT16:
		return len == 2;
	case BLOBMSG_TYPE_INT8:
		return len == 1;
	case BLOBMSG_TYPE_DOUBLE:
		return len >= 8;
	default:
		return false;
	}
}

// Whether every attribute inside container, down to EXPOSITION_DEPTH_MAX, is well-formed;
// numbers counts the numbers it holds down to there. The children are stepped through as
// blobmsg_for_each_attr steps, reading each one's first word once.
bool well_formed(const blob_attr *container, unsigned depth, size_t *numbers);

// The children of a table (named) or of an array.
template <bool named>
bool well_formed_children(const blob_attr *container, unsigned depth, size_t *numbers)
{
	const char *pos = static_cast<const char *>(blobmsg_data(container));
	size_t rem = blobmsg_data_len(container);
	size_t found = 0;
	while (rem >= sizeof(blob_attr)) {
		const blob_attr *child = reinterpret_cast<const blob_attr *>(pos);
		uint32_t id_len = be32_to_cpu(child->id_len);
		size_t pad = ((id_len & BLOB_ATTR_LEN_MASK) + BLOB_ATTR_ALIGN - 1) & ~static_cast<size_t>(BLOB_ATTR_ALIGN - 1);
		if (pad > rem || pad < sizeof(blob_attr))
			break;
		if (!attr_checks(child, id_len, named))
			return false;
		unsigned type = (id_len & BLOB_ATTR_ID_MASK) >> BLOB_ATTR_ID_SHIFT;
		bool extended = id_len & BLOB_ATTR_EXTENDED;
		found += type - unsigned{BLOBMSG_TYPE_INT64} <= unsigned{BLOBMSG_TYPE_DOUBLE - BLOBMSG_TYPE_INT64};	// a number
		if (extended && (type == BLOBMSG_TYPE_TABLE || type == BLOBMSG_TYPE_ARRAY) && depth + 1 < EXPOSITION_DEPTH_MAX &&
		    !well_formed(child, depth + 1, numbers))
			return false;
		pos += pad;
		rem -= pad;
	}
	*numbers += found;
	return true;
}

bool well_formed(const blob_attr *container, unsigned depth, size_t *numbers)
{
	if (blob_is_extended(container) && blobmsg_type(container) == BLOBMSG_TYPE_TABLE)
		return well_formed_children<true>(container, depth, numbers);
	return well_formed_children<false>(container, depth, numbers);
}

const blob_attr *find_member(const blob_attr *table, std::string_view name)
{
	if (!table || blobmsg_type(table) != BLOBMSG_TYPE_TABLE)
		return nullptr;
	const blob_attr *found = nullptr;
	for_each_child(table, [&](const blob_attr *c) {
		if (!same_name(name_of(c), name))
			return true;
		found = c;
		return false;
	});
	return found;
}

inline __attribute__((always_inline)) bool number_of(const blob_attr *a, number *n)
{
	if (!a || !blob_is_extended(a))
		return false;
	blob_attr *v = const_cast<blob_attr *>(a);
	switch (blobmsg_type(a)) {
	case BLOBMSG_TYPE_INT8:
		*n = number{false, blobmsg_get_u8(v) ? 1 : 0, 0};
		return true;
	case BLOBMSG_TYPE_INT16:
		*n = number{false, static_cast<int16_t>(blobmsg_get_u16(v)), 0};
		return true;
	case BLOBMSG_TYPE_INT32:
		*n = number{false, static_cast<int32_t>(blobmsg_get_u32(v)), 0};
		return true;
	case BLOBMSG_TYPE_INT64:
		*n = number{false, static_cast<int64_t>(blobmsg_get_u64(v)), 0};
		return true;
	case BLOBMSG_TYPE_DOUBLE:
		*n = number{true, 0, blobmsg_get_double(v)};
		return true;
	default:
		return false;
	}
}

bool string_of(const blob_attr *a, std::string_view *s)
{
	if (!a || !blob_is_extended(a) || blobmsg_type(a) != BLOBMSG_TYPE_STRING)
		return false;
	const char *text = static_cast<const char *>(blobmsg_data(a));
	*s = std::string_view(text, strnlen(text, blobmsg_data_len(a)));
	return true;
}

// A string member's text, or "" when a is none: returned in registers, not through memory
// that is read back at once.
inline std::string_view string_or_empty(const blob_attr *a)
{
	if (!a || !blob_is_extended(a) || blobmsg_type(a) != BLOBMSG_TYPE_STRING)
		return std::string_view();
	const char *text = static_cast<const char *>(blobmsg_data(a));
	return std::string_view(text, strnlen(text, blobmsg_data_len(a)));
}

size_t count_of(const blob_attr *a)
{
	if (!a || !is_container(a))
		return 0;
	size_t n = 0;
	for_each_child(a, [&](const blob_attr *) {
		n++;
		return true;
	});
	return n;
}

inline __attribute__((always_inline)) char *put_value(char *p, const number &n)
{
	if (!n.is_double)
		return textbuf_put_int(p, n.i);
	return n.places >= 0 ? textbuf_put_decimal(p, n.i, static_cast<unsigned>(n.places)) : textbuf_put_double(p, n.d);
}

void append_value(textbuf *out, const number &n)
{
	if (n.is_double && n.places >= 0) {
		char text[TEXTBUF_NUMBER_MAX];
		textbuf_append(out, std::string_view(text, static_cast<size_t>(put_value(text, n) - text)));
	} else if (n.is_double)
		textbuf_append_double(out, n.d);
	else
		textbuf_append_int(out, n.i);
}

std::string_view type_text(const family &f)
{
	return f.type == metric_type::counter ? " counter\n" : " gauge\n";
}

// The bytes of a family's HELP and TYPE lines.
size_t header_size(const family &f)
{
	return 7 + f.name.size() + 1 + f.help.size() + 8 + f.name.size() + type_text(f).size();
}

// Writes a family's HELP and TYPE lines at p (header_size(f) bytes of room) and returns their end.
char *put_header(char *p, const family &f)
{
	std::string_view type = type_text(f);
	memcpy(p, "# HELP ", 7);
	memcpy(p + 7, f.name.data(), f.name.size());
	p += 7 + f.name.size();
	*p++ = ' ';
	memcpy(p, f.help.data(), f.help.size());
	p += f.help.size();
	memcpy(p, "\n# TYPE ", 8);
	memcpy(p + 8, f.name.data(), f.name.size());
	p += 8 + f.name.size();
	memcpy(p, type.data(), type.size());
	return p + type.size();
}

void append_header(textbuf *out, const family &f)
{
	size_t size = header_size(f);
	if (textbuf_room(out, size)) {
		put_header(textbuf_end(out), f);
		out->len += size;
		return;
	}
	textbuf_append(out, "# HELP ");
	textbuf_append(out, f.name);
	textbuf_append_char(out, ' ');
	textbuf_append(out, f.help);
	textbuf_append(out, "\n# TYPE ");
	textbuf_append(out, f.name);
	textbuf_append(out, f.type == metric_type::counter ? " counter\n" : " gauge\n");
}

struct label {
	std::string_view name, value;
};

void append_sample(textbuf *out, const family &f, const label *labels, size_t n_labels, const number &v)
{
	textbuf_append(out, f.name);
	if (n_labels) {
		textbuf_append_char(out, '{');
		for (size_t i = 0; i < n_labels; i++) {
			if (i)
				textbuf_append_char(out, ',');
			textbuf_append(out, labels[i].name);
			textbuf_append(out, "=\"");
			textbuf_append_label_value(out, labels[i].value);
			textbuf_append_char(out, '"');
		}
		textbuf_append_char(out, '}');
	}
	textbuf_append_char(out, ' ');
	append_value(out, v);
	textbuf_append_char(out, '\n');
}

// A family's samples: its HELP and TYPE lines go out with the first of them.
struct family_writer {
	textbuf *out;
	const family &f;
	bool started = false;

	void sample(const label *labels, size_t n_labels, const number &v)
	{
		if (!started) {
			append_header(out, f);
			started = true;
		}
		append_sample(out, f, labels, n_labels, v);
	}

	// A sample whose label set ("{...}" or nothing) is written already.
	inline __attribute__((always_inline)) void sample(std::string_view label_set, const number &v)
	{
		if (!started) {
			append_header(out, f);
			started = true;
		}
		// The line at once where it fits: the name, the label set, the number.
		size_t most = f.name.size() + label_set.size() + 2 + TEXTBUF_NUMBER_MAX;
		if (__builtin_expect(textbuf_room(out, most), 1)) {
			char *p = textbuf_end(out);
			p = textbuf_put_bytes(p, f.name.data(), f.name.size());
			p = textbuf_put_bytes(p, label_set.data(), label_set.size());
			*p++ = ' ';
			p = put_value(p, v);
			*p++ = '\n';
			out->len = static_cast<size_t>(p - textbuf_text(out));
			return;
		}
		sample_near_limit(label_set, v);
	}

	__attribute__((noinline)) void sample_near_limit(std::string_view label_set, const number &v)
	{
		textbuf_append(out, f.name);
		textbuf_append(out, label_set);
		textbuf_append_char(out, ' ');
		append_value(out, v);
		textbuf_append_char(out, '\n');
	}
};

// The value a family takes from its member m of one entry (null: the entry has none), or
// false when the entry gives none.
bool family_value(const family &f, const blob_attr *m, number *v)
{
	switch (f.rule) {
	case value_rule::number:
		return number_of(m, v);
	case value_rule::scaled: {
		number n;
		if (!number_of(m, &n))
			return false;
		// Dividing a whole number by 10^3, 10^6 or 8 gives a decimal of known digits.
		constexpr int64_t SMALL = int64_t{1} << 31;
		static_assert(SMALL * 125 < DECIMAL_EXACT);
		if (!n.is_double && n.i < SMALL && n.i > -SMALL) {
			if (f.divisor == 1e3) {
				*v = small_decimal(n.i, 3);
				return true;
			}
			if (f.divisor == 1e6) {
				*v = small_decimal(n.i, 6);
				return true;
			}
			if (f.divisor == 8) {
				*v = small_decimal(n.i * 125, 3);
				return true;
			}
		}
		double d = n.is_double ? n.d : static_cast<double>(n.i);
		*v = number{true, 0, d / f.divisor};
		return true;
	}
	case value_rule::bits16_ratio: {
		number n;
		if (!number_of(m, &n) || n.is_double)
			return false;
		int heard = __builtin_popcount(static_cast<unsigned>(n.i) & 0xffffu);
		*v = decimal_number(heard / 16.0, heard * 625, 4);
		return true;
	}
	case value_rule::etx: {
		number n;
		if (!number_of(m, &n))
			return false;
		constexpr int64_t SMALL = int64_t{1} << 31;
		if (n.is_double)
			*v = n;
		else if (n.i < SMALL && n.i > -SMALL)
			*v = decimal_number(static_cast<double>(n.i) / 1024, n.i * 9765625, 10);	// 1/1024 = 0.0009765625
		else
			*v = number{true, 0, static_cast<double>(n.i) / 1024};
		return true;
	}
	case value_rule::times: {
		number n;
		if (!number_of(m, &n))
			return false;
		if (n.is_double) {
			*v = number{true, 0, n.d * static_cast<double>(f.factor)};
		} else if (__builtin_mul_overflow(n.i, f.factor, &v->i)) {
			*v = number{true, 0, static_cast<double>(n.i) * static_cast<double>(f.factor)};
		} else {
			v->is_double = false;
		}
		return true;
	}
	case value_rule::count:
		*v = number{false, static_cast<int64_t>(count_of(m)), 0};
		return true;
	case value_rule::length:
		if (!m || !blob_is_extended(m) || blobmsg_type(m) != BLOBMSG_TYPE_ARRAY)
			return false;
		*v = number{false, static_cast<int64_t>(count_of(m)), 0};
		return true;
	case value_rule::present:
		*v = number{false, m ? 1 : 0, 0};
		return true;
	case value_rule::info: {
		std::string_view text;
		if (!string_of(m, &text))
			return false;
		*v = number{false, 1, 0};
		return true;
	}
	}
	return false;
}

constexpr size_t LABELS_MAX = 8;
constexpr size_t LEVELS_MAX = 4;	// "each" steps of a group's source

// One entry of a group: the table its families read, and the node that each "each" step
// of its source went through (for the labels).
struct entry_ref {
	const blob_attr *entry;
	const blob_attr *level[LEVELS_MAX];
};

// Storage that the groups of one reply use in turn: what one group grew stays for the next.
struct group_scratch {
	entry_ref *refs = nullptr;
	size_t refs_cap = 0;
	void *storage = nullptr;
	size_t storage_cap = 0;
	textbuf sets;
	textbuf heads;		// the text around a group's label values

	group_scratch()
	{
		textbuf_init(&sets, EXPOSITION_LABEL_SETS_MAX);
		textbuf_init(&heads, EXPOSITION_LABEL_SETS_MAX);
	}
	~group_scratch()
	{
		free(refs);
		free(storage);
		textbuf_free(&sets);
		textbuf_free(&heads);
	}
	group_scratch(const group_scratch &) = delete;
	group_scratch &operator=(const group_scratch &) = delete;

	// Storage past bytes is given back; less is kept for the next reply.
	void trim(size_t bytes)
	{
		if (refs_cap * sizeof *refs > bytes) {
			free(refs);
			refs = nullptr;
			refs_cap = 0;
		}
		if (storage_cap > bytes) {
			free(storage);
			storage = nullptr;
			storage_cap = 0;
		}
		if (sets.cap > bytes)
			textbuf_free(&sets);
		if (heads.cap > bytes)
			textbuf_free(&heads);
	}
};

// The entries of one group, their label values and label sets written out once for all
// the group's families, and which of them repeat an earlier one.
struct group_entries {
	group_scratch &scratch;
	size_t count = 0;
	size_t n_labels = 0;
	entry_ref *refs = nullptr;
	const blob_attr **members = nullptr;	// count * n_wanted: the entry's member of each wanted name
	size_t n_wanted = 0;
	std::string_view *values = nullptr;	// count * n_labels
	size_t *set_end = nullptr;		// end of each entry's label set in sets
	bool *repeat = nullptr;
	bool failed = false;
	textbuf &sets;

	explicit group_entries(group_scratch &s) : scratch(s), refs(s.refs), sets(s.sets) { textbuf_clear(&sets); }

	void add(const entry_ref &r)
	{
		if (count == scratch.refs_cap) {
			size_t want = scratch.refs_cap ? 2 * scratch.refs_cap : 16;
			entry_ref *grown = static_cast<entry_ref *>(realloc(scratch.refs, want * sizeof *refs));
			if (!grown) {
				failed = true;
				return;
			}
			scratch.refs = refs = grown;
			scratch.refs_cap = want;
		}
		refs[count++] = r;
	}

	bool allocate(size_t labels, size_t wanted)
	{
		n_labels = labels;
		n_wanted = wanted;
		if (count == 0)
			return true;
		size_t n = count;
		size_t bytes = n * (wanted * sizeof *members + labels * sizeof *values + sizeof *set_end) + n * sizeof(bool);
		if (bytes > scratch.storage_cap) {
			free(scratch.storage);
			scratch.storage_cap = 0;
			scratch.storage = malloc(bytes);
			if (!scratch.storage)
				return false;
			scratch.storage_cap = bytes;
		}
		members = static_cast<const blob_attr **>(scratch.storage);
		values = reinterpret_cast<std::string_view *>(members + n * wanted);
		set_end = reinterpret_cast<size_t *>(values + n * labels);
		repeat = reinterpret_cast<bool *>(set_end + n);
		return true;
	}

	std::string_view *labels_of(size_t i) { return values + i * n_labels; }
	const blob_attr **members_of(size_t i) { return members + i * n_wanted; }
	std::string_view set_of(size_t i) const
	{
		size_t start = i ? set_end[i - 1] : 0;
		return std::string_view(textbuf_text(&sets) + start, set_end[i] - start);
	}
};

// Follows a group's source from node: its entries go to g. ref holds the nodes that the
// "each" steps so far went through; the levels below are set on the way down.
void collect(group_entries &g, std::span<const source_step> steps, const blob_attr *node, entry_ref &ref,
	     unsigned level)
{
	if (g.failed)
		return;
	if (steps.empty()) {
		if (blobmsg_type(node) == BLOBMSG_TYPE_TABLE) {
			ref.entry = node;
			g.add(ref);
		}
		return;
	}
	const source_step &step = steps.front();
	if (step.kind == step_kind::member) {
		const blob_attr *m = find_member(node, step.name);
		if (m && is_container(m))
			collect(g, steps.subspan(1), m, ref, level);
		return;
	}
	if (level >= LEVELS_MAX)
		return;
	for_each_child(node, [&](const blob_attr *c) {
		if (!is_container(c))
			return true;
		ref.level[level] = c;
		collect(g, steps.subspan(1), c, ref, level + 1);
		return !g.failed;
	});
}

// A hash of the label values, eight bytes at a time; equal hashes are compared in full.
uint64_t hash_labels(const std::string_view *v, size_t n)
{
	constexpr uint64_t K = 0x9e3779b97f4a7c15ull;
	uint64_t h = n;
	for (size_t i = 0; i < n; i++) {
		const char *p = v[i].data();
		size_t left = v[i].size();
		h = (h ^ left) * K;		// the length ends each value
		while (left >= 8) {
			uint64_t w;
			memcpy(&w, p, 8);
			h = (h ^ w) * K;
			h ^= h >> 29;
			p += 8;
			left -= 8;
		}
		// The last bytes, read within the value (an empty one may have no storage at all).
		uint64_t w = 0;
		if (left >= 4) {
			uint32_t lo, hi;
			memcpy(&lo, p, 4);
			memcpy(&hi, p + left - 4, 4);
			w = lo | uint64_t{hi} << 32;
		} else if (left) {
			w = static_cast<unsigned char>(p[0]) | static_cast<unsigned>(static_cast<unsigned char>(p[left / 2])) << 8 |
			    static_cast<unsigned>(static_cast<unsigned char>(p[left - 1])) << 16;
		}
		h = (h ^ w) * K;
		h ^= h >> 29;
	}
	return h;
}

// Marks every entry whose label values equal those of an earlier entry.
bool mark_repeats(group_entries &g)
{
	for (size_t i = 0; i < g.count; i++)
		g.repeat[i] = false;
	if (g.count < 2)
		return true;
	size_t slots = 4;
	while (slots < 2 * g.count)
		slots *= 2;
	struct slot {
		uint64_t hash;
		size_t index_plus_one;
	};
	// A group of a node has tens of entries: their table fits on the stack.
	constexpr size_t LOCAL_SLOTS = 128;
	slot local[LOCAL_SLOTS];
	slot *table = local;
	if (slots <= LOCAL_SLOTS)
		memset(local, 0, slots * sizeof(slot));
	else
		table = static_cast<slot *>(calloc(slots, sizeof(slot)));
	if (!table)
		return false;
	for (size_t i = 0; i < g.count; i++) {
		uint64_t h = hash_labels(g.labels_of(i), g.n_labels);
		for (size_t s = h & (slots - 1);; s = (s + 1) & (slots - 1)) {
			if (!table[s].index_plus_one) {
				table[s] = slot{h, i + 1};
				break;
			}
			if (table[s].hash != h)
				continue;
			size_t j = table[s].index_plus_one - 1;
			bool same = true;
			for (size_t l = 0; l < g.n_labels && same; l++)
				same = same_name(g.labels_of(i)[l], g.labels_of(j)[l]);
			if (same) {
				g.repeat[i] = true;
				break;
			}
		}
	}
	if (table != local)
		free(table);
	return true;
}

// Whether a family takes this number from its member.
bool takes(const family &f, std::string_view name, const number &v)
{
	if (!same_name(f.member, name))
		return false;
	switch (f.rule) {
	case value_rule::number:
	case value_rule::scaled:
	case value_rule::times:
	case value_rule::etx:
		return true;
	case value_rule::bits16_ratio:
		return !v.is_double;
	default:
		return false;		// counts, presence and string facts take no number
	}
}

constexpr size_t WANTED_MAX = 32;

// The member names that a group's families read, found by a small hash of their bytes rather
// than by comparing each name of an entry with each of them; with what a member of each name
// gives (a number a family takes, whole or floating point).
struct name_index {
	static constexpr size_t BUCKETS = 64;
	// The names, as two words each (set before they are read, so not zeroed first as a
	// string_view array would be).
	const char *name_data[WANTED_MAX];
	size_t name_size[WANTED_MAX];
	bool takes_int[WANTED_MAX], takes_double[WANTED_MAX];
	uint8_t bucket[BUCKETS];	// slot + 1; 0: empty
	size_t count;

	static size_t hash(std::string_view name)
	{
		if (name.empty())
			return 0;
		return (name.size() * 31 + static_cast<unsigned char>(name.front()) * 7 +
			static_cast<unsigned char>(name.back()) * 3) & (BUCKETS - 1);
	}

	size_t find(std::string_view name) const
	{
		for (size_t b = hash(name);; b = (b + 1) & (BUCKETS - 1)) {
			if (!bucket[b])
				return WANTED_MAX;
			size_t slot = bucket[b] - 1u;
			if (same_name(std::string_view(name_data[slot], name_size[slot]), name))
				return slot;
		}
	}

	// The slot of a name, added when it is not there (WANTED_MAX: no room left).
	size_t add(std::string_view name)
	{
		size_t slot = find(name);
		if (slot < WANTED_MAX || count == WANTED_MAX)
			return slot;
		slot = count++;
		name_data[slot] = name.data();
		name_size[slot] = name.size();
		takes_int[slot] = takes_double[slot] = false;
		size_t b = hash(name);
		while (bucket[b])
			b = (b + 1) & (BUCKETS - 1);
		bucket[b] = static_cast<uint8_t>(slot + 1);
		return slot;
	}

	// Builds it from the group's families; family_slot gets each family's slot.
	void build(const family_group &group, size_t *family_slot)
	{
		count = 0;
		memset(bucket, 0, sizeof bucket);
		size_t f = 0;
		for (const family &fam : group.families) {
			size_t slot = fam.member.empty() ? WANTED_MAX : add(fam.member);
			if (slot < WANTED_MAX) {
				takes_int[slot] = takes_int[slot] || takes(fam, fam.member, number{false, 0, 0});
				takes_double[slot] = takes_double[slot] || takes(fam, fam.member, number{true, 0, 0});
			}
			if (family_slot)
				family_slot[f++] = slot;
		}
	}

	bool takes_number(std::string_view name, const number &v) const
	{
		size_t slot = find(name);
		return slot < WANTED_MAX && (v.is_double ? takes_double[slot] : takes_int[slot]);
	}
};

// The string a label takes from an entry's levels ("" when there is none).
std::string_view label_value(const label_source &l, const entry_ref &r)
{
	const blob_attr *node = l.level < LEVELS_MAX ? r.level[l.level] : nullptr;
	if (!node)
		node = r.entry;			// a group without "each" steps: the entry itself
	if (l.key)
		return blob_is_extended(node) ? name_of(node) : std::string_view();
	for (const std::string_view &step : l.path) {
		if (step.empty())
			break;
		node = find_member(node, step);
		if (!node)
			return std::string_view();
	}
	return string_or_empty(node);
}

// Whether a group's source is a member of the data object and each entry of it: its
// families may then take every number of that member, leaving the generic rule nothing there.
bool single_array(const family_group &group)
{
	return group.source.size() == 2 && group.source[0].kind == step_kind::member &&
	       group.source[1].kind == step_kind::each;
}

// What writing a group found: whether, over one array of the data object, its families take
// every number in it; and how many numbers of its entries they take.
struct group_result {
	bool all_taken;
	size_t taken;
};

constexpr size_t SHARED_MAX = 2;	// groups of one source written from one pass over their entries
constexpr size_t EXPOSITION_SCRATCH_KEPT = 64u << 10;
using group_bits = uint8_t;		// one bit for each of them

// Writes the families of n groups (at most SHARED_MAX) that have one source, in turn: their
// entries are collected and their members found in one pass. With more than one group, false
// when something failed before any text was written (each is then to be written alone).
bool expose_groups(textbuf *out, const blob_attr *module, const family_group *const *groups, size_t n,
		   group_scratch *scratch, group_result *results)
{
	for (size_t k = 0; k < n; k++)
		results[k] = group_result{false, 0};
	size_t n_labels[SHARED_MAX], family_slot[SHARED_MAX][WANTED_MAX], label_slot[SHARED_MAX][LABELS_MAX];
	size_t all_names = 0;
	for (size_t k = 0; k < n; k++) {
		n_labels[k] = groups[k]->labels.size();
		if (n_labels[k] > LABELS_MAX || groups[k]->families.size() > WANTED_MAX)
			return n == 1;
		all_names += n_labels[k] + groups[k]->families.size();
	}
	if (n > 1 && all_names > WANTED_MAX)
		return false;
	// The names the groups' families and labels read, and which of them give each group a
	// number it takes.
	name_index index;
	index.build(*groups[0], family_slot[0]);
	// Bit k: group k takes an integer (a floating-point number) of the member in this slot;
	// the slot past the last stands for the names that no family reads.
	group_bits takes_int[WANTED_MAX + 1] = {}, takes_double[WANTED_MAX + 1] = {};
	for (size_t k = 0; k < n; k++) {
		size_t f = 0;
		for (const family &fam : groups[k]->families) {
			size_t slot = k == 0 ? family_slot[0][f] : fam.member.empty() ? WANTED_MAX : index.add(fam.member);
			family_slot[k][f++] = slot;
			if (slot < WANTED_MAX) {
				if (takes(fam, fam.member, number{false, 0, 0}))
					takes_int[slot] |= group_bits(1u << k);
				if (takes(fam, fam.member, number{true, 0, 0}))
					takes_double[slot] |= group_bits(1u << k);
			}
		}
	}
	// Labels that are one member of the entry itself are found in the same pass as the
	// families' members.
	for (size_t k = 0; k < n; k++)
		for (size_t l = 0; l < n_labels[k]; l++) {
			const label_source &ls = groups[k]->labels[l];
			bool one_member = !ls.key && !ls.path[0].empty() && ls.path[1].empty();
			label_slot[k][l] = one_member ? index.add(ls.path[0]) : WANTED_MAX;
		}
	size_t n_wanted = index.count;

	// g: the entries, their members and the first group's labels; labels[k]: group k's.
	group_entries g(scratch[0]);
	group_entries more(scratch[1]);
	static_assert(SHARED_MAX == 2);
	group_entries *labels[SHARED_MAX] = {&g, &more};
	entry_ref start{nullptr, {}};
	collect(g, groups[0]->source, module, start, 0);
	if (g.failed || !g.allocate(n_labels[0], n_wanted))
		return n == 1;
	for (size_t k = 1; k < n; k++) {
		labels[k]->count = g.count;
		if (!labels[k]->allocate(n_labels[k], 0))
			return false;
	}

	bool all_taken = single_array(*groups[0]);
	if (all_taken) {
		// Anything in the array that is no entry (a number, a nested array) is not taken.
		const blob_attr *array = find_member(module, groups[0]->source[0].name);
		all_taken = array && blobmsg_type(array) == BLOBMSG_TYPE_ARRAY;
		if (all_taken)
			for_each_child(array, [&](const blob_attr *c) {
				number v;
				if (blobmsg_type(c) != BLOBMSG_TYPE_TABLE && (is_container(c) || number_of(c, &v)))
					all_taken = false;
				return all_taken;
			});
	}
	// Bit k: every number of the entries so far is one that group k takes.
	group_bits all_taken_bits = all_taken ? group_bits((1u << n) - 1) : 0;
	size_t taken[SHARED_MAX] = {};

	// Texts kept on the stack as two words that are set before they are read (a string_view
	// array would be zeroed first on every call).
	struct text_ref {
		const char *data;
		size_t size;
		std::string_view view() const { return std::string_view(data, size); }
	};
	// The label values last taken from a node other than the entry itself.
	const blob_attr *label_node[SHARED_MAX][LABELS_MAX] = {};
	text_ref label_text[SHARED_MAX][LABELS_MAX];

	// The entries of a group mostly hold the same names in the same order: the name at each
	// of the first places_known places of the entries before, with its slot, is tried before the index.
	constexpr size_t PLACES = 32;
	text_ref place_name[PLACES];
	uint8_t place_slot[PLACES];
	size_t places_known = 0;
	static_assert(WANTED_MAX <= UINT8_MAX);

	// One pass over each entry finds every member the families read; the first of a name counts.
	for (size_t i = 0; i < g.count; i++) {
		const blob_attr **m = g.members_of(i);
		for (size_t w = 0; w < n_wanted; w++)
			m[w] = nullptr;
		size_t place = 0;
		for_each_child(g.refs[i].entry, [&](const blob_attr *c) {
			std::string_view name = name_of(c);
			size_t slot;
			if (place < PLACES) {
				if (place < places_known && same_name(place_name[place].view(), name)) {
					slot = place_slot[place];
				} else {
					slot = index.find(name);
					place_name[place] = text_ref{name.data(), name.size()};
					place_slot[place] = static_cast<uint8_t>(slot);
					if (place == places_known)
						places_known++;
				}
				place++;
			} else {
				slot = index.find(name);
			}
			if (slot < n_wanted && !m[slot])
				m[slot] = c;
			if (is_container(c)) {
				all_taken_bits = 0;
			} else if (blob_is_extended(c) && blobmsg_type(c) >= BLOBMSG_TYPE_INT64 &&
				   blobmsg_type(c) <= BLOBMSG_TYPE_DOUBLE) {
				// A number (as number_of reads one): whole, or floating point.
				group_bits took = blobmsg_type(c) == BLOBMSG_TYPE_DOUBLE ? takes_double[slot] : takes_int[slot];
				for (size_t k = 0; k < SHARED_MAX; k++)
					taken[k] += (took >> k) & 1u;
				all_taken_bits &= took;
			}
			return true;
		});
		for (size_t k = 0; k < n; k++)
			for (size_t l = 0; l < n_labels[k]; l++) {
				const label_source &ls = groups[k]->labels[l];
				const entry_ref &r = g.refs[i];
				const blob_attr *node = ls.level < LEVELS_MAX ? r.level[ls.level] : nullptr;
				size_t slot = label_slot[k][l];
				if (slot < n_wanted && (!node || node == r.entry)) {
					labels[k]->labels_of(i)[l] = string_or_empty(m[slot]);
				} else if (node && node == label_node[k][l]) {
					// The entries of one node in a row (the addresses of an interface) share its labels.
					labels[k]->labels_of(i)[l] = label_text[k][l].view();
				} else {
					labels[k]->labels_of(i)[l] = label_value(ls, r);
					label_node[k][l] = node;
					std::string_view t = labels[k]->labels_of(i)[l];
					label_text[k][l] = text_ref{t.data(), t.size()};
				}
			}
	}
	for (size_t k = 0; k < n; k++)
		if (!mark_repeats(*labels[k]))
			return n == 1;

	for (size_t k = 0; k < n; k++) {
		const family_group &group = *groups[k];
		group_entries &ls = *labels[k];
		// What goes before each label's value: '{' or '",' and 'name="'.
		textbuf &heads = scratch[k].heads;
		size_t head_end[LABELS_MAX];
		textbuf_clear(&heads);
		for (size_t l = 0; l < n_labels[k]; l++) {
			textbuf_append(&heads, l ? "\"," : "{");
			textbuf_append(&heads, group.labels[l].label);
			textbuf_append(&heads, "=\"");
			head_end[l] = heads.len;
		}
		if (heads.failed) {
			out->failed = true;
			continue;
		}
		size_t longest_set = 0;
		for (size_t i = 0; i < g.count; i++) {
			size_t start = ls.sets.len;
			if (n_labels[k]) {
				for (size_t l = 0; l < n_labels[k]; l++) {
					size_t from = l ? head_end[l - 1] : 0;
					textbuf_append(&ls.sets, std::string_view(textbuf_text(&heads) + from, head_end[l] - from));
					textbuf_append_label_value(&ls.sets, ls.labels_of(i)[l]);
				}
				textbuf_append(&ls.sets, "\"}");
			}
			ls.set_end[i] = ls.sets.len;
			if (ls.sets.len - start > longest_set)
				longest_set = ls.sets.len - start;
		}
		if (ls.sets.failed) {
			out->failed = true;
			continue;
		}

		const char *sets_text = textbuf_text(&ls.sets);
		size_t f_index = 0;
		for (const family &f : group.families) {
			size_t slot = family_slot[k][f_index++];
			// Where all of the family's lines fit at once, they are written with no
			// check of room per line; else line by line as the limit allows.
			size_t line_most = f.name.size() + longest_set + 2 + TEXTBUF_NUMBER_MAX;
			if (g.count <= (out->limit - out->len) / line_most &&
			    textbuf_room(out, header_size(f) + g.count * line_most)) {
				char *start = textbuf_end(out);
				char *p = start;
				bool started = false;
				size_t set_start = 0;
				for (size_t i = 0; i < g.count; i++) {
					size_t set_end = ls.set_end[i];
					number v;
					if (!ls.repeat[i] && family_value(f, slot < n_wanted ? g.members_of(i)[slot] : nullptr, &v)) {
						if (!started) {
							p = put_header(p, f);
							started = true;
						}
						p = textbuf_put_bytes(p, f.name.data(), f.name.size());
						p = textbuf_put_bytes(p, sets_text + set_start, set_end - set_start);
						*p++ = ' ';
						p = put_value(p, v);
						*p++ = '\n';
					}
					set_start = set_end;
				}
				out->len += static_cast<size_t>(p - start);
				continue;
			}
			family_writer w{out, f};
			for (size_t i = 0; i < g.count; i++) {
				if (ls.repeat[i])
					continue;
				number v;
				if (family_value(f, slot < n_wanted ? g.members_of(i)[slot] : nullptr, &v))
					w.sample(ls.set_of(i), v);
			}
		}
		results[k] = group_result{((all_taken_bits >> k) & 1u) != 0, taken[k]};
	}
	return true;
}

// Groups of a module, as bits: which of them a place in the generic walk lies in.
using group_mask = uint32_t;
constexpr size_t GROUP_BITS = 32;

// The groups whose source goes on from a container's child named step (or at index): those
// whose next step is "each", or the member of that name.
group_mask descend(const module_families *mf, group_mask inside, unsigned depth, std::string_view step, bool index)
{
	group_mask out = 0;
	for (size_t g = 0; g < mf->groups.size() && g < GROUP_BITS; g++) {
		if (!(inside & (group_mask{1} << g)))
			continue;
		std::span<const source_step> source = mf->groups[g].source;
		if (depth >= source.size())
			continue;
		if (source[depth].kind == step_kind::each || (!index && same_name(source[depth].name, step)))
			out |= group_mask{1} << g;
	}
	return out;
}

// Whether a family of a group whose source ends right here takes the number named step.
bool number_taken(const module_families *mf, const name_index *indexes, group_mask here, unsigned depth,
		  std::string_view step, bool index, const number &v)
{
	if (index)
		return false;
	for (size_t g = 0; g < mf->groups.size() && g < GROUP_BITS; g++) {
		if (!(here & (group_mask{1} << g)) || mf->groups[g].source.size() != depth)
			continue;
		if (indexes[g].takes_number(step, v))
			return true;
	}
	return false;
}

// Whether a container reached through these groups is the array of a per-station group's entries.
bool per_station_part(const module_families *mf, group_mask here, unsigned depth)
{
	for (size_t g = 0; g < mf->groups.size() && g < GROUP_BITS; g++) {
		const family_group &grp = mf->groups[g];
		if (!(here & (group_mask{1} << g)) || !grp.per_station || grp.source.empty())
			continue;
		size_t upto = grp.source.back().kind == step_kind::each ? grp.source.size() - 1 : grp.source.size();
		if (depth == upto)
			return true;
	}
	return false;
}

struct generic_walk {
	textbuf *out;
	family_writer writer;
	bool stations;
	std::string_view module;
	const module_families *mf;
	char path[EXPOSITION_PATH_MAX];
	textbuf prefix;		// '{module="...",path="' of the module being walked
	std::string_view taken_arrays[4];	// arrays of the module whose every number a family took
	size_t n_taken_arrays;
	bool in_meta;				// inside the module's "_meta"
	name_index indexes[GROUP_BITS];		// of each of the module's groups

	void start_module(const blob_attr *m)
	{
		module = name_of(m);
		mf = find_module_families(module);
		if (mf)
			for (size_t g = 0; g < mf->groups.size() && g < GROUP_BITS; g++)
				indexes[g].build(mf->groups[g], nullptr);
		textbuf_clear(&prefix);
		textbuf_append(&prefix, "{module=\"");
		textbuf_append_label_value(&prefix, module);
		textbuf_append(&prefix, "\",path=\"");
	}

	void sample(size_t path_len, const number &v)
	{
		if (prefix.failed)
			return;		// a module name past any sensible length: its numbers are left out
		if (!writer.started) {
			append_header(out, writer.f);
			writer.started = true;
		}
		textbuf_append(out, writer.f.name);
		textbuf_append(out, std::string_view(textbuf_text(&prefix), prefix.len));
		textbuf_append_label_value(out, std::string_view(path, path_len));
		textbuf_append(out, "\"} ");
		append_value(out, v);
		textbuf_append_char(out, '\n');
	}

	// One step of a JSON Pointer: "/" and the name with "~" and "/" escaped; false when
	// the path would grow too long.
	bool push(size_t *len, std::string_view step)
	{
		size_t n = *len;
		if (n + 1 > sizeof path)
			return false;
		path[n++] = '/';
		if (!memchr(step.data(), '~', step.size()) && !memchr(step.data(), '/', step.size())) {
			if (step.size() > sizeof path - n)
				return false;
			memcpy(path + n, step.data(), step.size());
			*len = n + step.size();
			return true;
		}
		for (char c : step) {
			const char *put = c == '~' ? "~0" : c == '/' ? "~1" : nullptr;
			size_t k = put ? 2 : 1;
			if (n + k > sizeof path)
				return false;
			if (put) {
				path[n++] = put[0];
				path[n++] = put[1];
			} else {
				path[n++] = c;
			}
		}
		*len = n;
		return true;
	}

	char digits[EXPOSITION_DEPTH_MAX][24];

	// here: the module's groups whose source this container lies on (all bits at the top).
	void walk(const blob_attr *container, size_t len, unsigned depth, group_mask here)
	{
		bool table = blobmsg_type(container) == BLOBMSG_TYPE_TABLE;
		size_t index = 0;
		for_each_child(container, [&](const blob_attr *c) {
			std::string_view step;
			if (table) {
				step = name_of(c);
			} else {
				char *end = digits[depth] + sizeof digits[depth], *p = end;
				size_t k = index;
				do {
					*--p = static_cast<char>('0' + k % 10);
					k /= 10;
				} while (k);
				step = std::string_view(p, static_cast<size_t>(end - p));
			}
			index++;
			unsigned d = depth + 1;
			number v;
			size_t n = len;
			if (number_of(c, &v)) {
				bool named = (mf && number_taken(mf, indexes, here, depth, step, !table, v)) ||
					     (depth == 1 && in_meta && same_name(step, "version"));
				if (!named && push(&n, step))
					sample(n, v);
				return true;
			}
			if (!is_container(c) || d >= EXPOSITION_DEPTH_MAX || !push(&n, step))
				return true;
			if (d == 1)
				for (size_t t = 0; t < n_taken_arrays; t++)
					if (same_name(taken_arrays[t], step))
						return true;
			group_mask below = mf ? descend(mf, here, depth, step, !table) : 0;
			if (mf && !stations && per_station_part(mf, below, d))
				return true;	// switched off, not handed to the generic rule
			bool meta = in_meta;
			in_meta = d == 1 && table && same_name(step, "_meta");
			walk(c, n, d, below);
			in_meta = meta;
			return true;
		});
	}
};

} // namespace

void expose_agent_down(textbuf *out)
{
	family_writer w{out, FAMILY_AGENT_UP};
	w.sample(nullptr, 0, number{false, 0, 0});
}

void expose_without_data(textbuf *out, bool answered, size_t omitted)
{
	if (!answered)
		return expose_agent_down(out);
	family_writer up{out, FAMILY_AGENT_UP};
	up.sample(nullptr, 0, number{false, 1, 0});
	family_writer om{out, FAMILY_OMITTED_MODULES};
	om.sample(nullptr, 0, number{false, static_cast<int64_t>(omitted), 0});
}

void expose_reply(textbuf *out, const blob_attr *reply, const selection *sel, const exposition_options *options)
{
	const blob_attr *modules[EXPOSITION_MODULES_MAX];
	size_t n_modules = 0;
	size_t omitted = 0;
	bool filter = sel && sel->count > 0;

	if (reply && blob_len(reply) > 0) {
		for_each_child(reply, [&](const blob_attr *c) {
			if (!blob_is_extended(c))
				return true;
			std::string_view name = name_of(c);
			if (name == FAMILY_OMITTED_MODULES.member && blobmsg_type(c) == BLOBMSG_TYPE_ARRAY) {
				omitted = 0;
				for_each_child(c, [&](const blob_attr *m) {
					std::string_view s;
					if (string_of(m, &s) && (!filter || selection_has(sel, s)))
						omitted++;
					return true;
				});
				return true;
			}
			if (name.empty() || name.front() == '_' || blobmsg_type(c) != BLOBMSG_TYPE_TABLE)
				return true;
			if (filter && !selection_has(sel, name))
				return true;
			for (size_t i = 0; i < n_modules; i++)
				if (name_of(modules[i]) == name)
					return true;	// a module appears once
			if (n_modules == EXPOSITION_MODULES_MAX)
				return false;
			modules[n_modules++] = c;
			return true;
		});
	}

	family_writer up{out, FAMILY_AGENT_UP};
	up.sample(nullptr, 0, number{false, 1, 0});
	family_writer om{out, FAMILY_OMITTED_MODULES};
	om.sample(nullptr, 0, number{false, static_cast<int64_t>(omitted), 0});

	family_writer version{out, FAMILY_MODULE_VERSION};
	for (size_t i = 0; i < n_modules; i++) {
		number v;
		if (!number_of(find_member(find_member(modules[i], "_meta"), FAMILY_MODULE_VERSION.member), &v))
			continue;
		label l{"module", name_of(modules[i])};
		version.sample(&l, 1, v);
	}

	bool well[EXPOSITION_MODULES_MAX];
	size_t numbers[EXPOSITION_MODULES_MAX], taken_numbers[EXPOSITION_MODULES_MAX];
	for (size_t i = 0; i < n_modules; i++) {
		numbers[i] = taken_numbers[i] = 0;
		well[i] = well_formed(modules[i], 0, &numbers[i]);
		number v;
		if (number_of(find_member(find_member(modules[i], "_meta"), FAMILY_MODULE_VERSION.member), &v))
			taken_numbers[i]++;
	}

	// Arrays of each module whose numbers the families took all: the generic rule passes them over.
	// (As the groups' sources, named by their index in the module's table of groups.)
	constexpr size_t TAKEN_MAX = sizeof(generic_walk::taken_arrays) / sizeof(std::string_view);
	const module_families *families[EXPOSITION_MODULES_MAX];
	uint8_t taken[EXPOSITION_MODULES_MAX][TAKEN_MAX];
	uint8_t n_taken[EXPOSITION_MODULES_MAX];
	bool any_walk = false;
	// The groups' storage, kept from one reply to the next up to a size a node's groups need.
	static group_scratch scratch[SHARED_MAX];
	struct scratch_trim {
		~scratch_trim()
		{
			for (group_scratch &s : scratch)
				s.trim(EXPOSITION_SCRATCH_KEPT);
		}
	} trim_at_end;
	for (size_t i = 0; i < n_modules; i++) {
		const module_families *mf = find_module_families(name_of(modules[i]));
		families[i] = mf;
		n_taken[i] = 0;
		if (mf) {
			checked_module = well[i];
			auto on = [&](size_t g) { return !mf->groups[g].per_station || options->stations; };
			for (size_t g = 0; g < mf->groups.size(); g++) {
				if (!on(g))
					continue;
				// A group and the next, when that has the same source, in one pass.
				const family_group *pair[SHARED_MAX] = {&mf->groups[g]};
				size_t n = 1;
				if (g + 1 < mf->groups.size() && on(g + 1) &&
				    mf->groups[g + 1].source.data() == mf->groups[g].source.data() &&
				    mf->groups[g + 1].source.size() == mf->groups[g].source.size())
					pair[n++] = &mf->groups[g + 1];
				group_result r[SHARED_MAX];
				if (!expose_groups(out, modules[i], pair, n, scratch, r)) {
					n = 1;
					expose_groups(out, modules[i], pair, 1, scratch, r);
				}
				for (size_t k = 0; k < n; k++) {
					taken_numbers[i] += r[k].taken;
					if (r[k].all_taken && n_taken[i] < TAKEN_MAX && g + k <= UINT8_MAX)
						taken[i][n_taken[i]++] = static_cast<uint8_t>(g + k);
				}
				g += n - 1;
			}
		}
		// Every number a family took (no two groups of one source take a member twice): the
		// generic rule has nothing to look for.
		any_walk = any_walk || !(well[i] && mf && taken_numbers[i] == numbers[i]);
	}
	checked_module = false;
	if (!any_walk)
		return;

	generic_walk walk{out, family_writer{out, FAMILY_MODULE_VALUE}, options->stations, {}, nullptr, {}, {}, {}, 0, false, {}, {}};
	textbuf_init(&walk.prefix, 1u << 16);
	textbuf_guard prefix_guard{&walk.prefix};
	for (size_t i = 0; i < n_modules; i++) {
		if (well[i] && families[i] && taken_numbers[i] == numbers[i])
			continue;
		walk.start_module(modules[i]);
		checked_module = well[i];
		walk.n_taken_arrays = n_taken[i];
		for (size_t t = 0; t < n_taken[i]; t++)
			walk.taken_arrays[t] = families[i]->groups[taken[i][t]].source[0].name;
		walk.in_meta = false;
		walk.walk(modules[i], 0, 0, ~group_mask{0});
	}
	checked_module = false;
}

} // namespace tl::exporter
