// blobmsg-reader.h - reading blobmsg data from outside: each attribute checked before it is read, names and values within it
#ifndef TL_COMMON_BLOBMSG_READER_H
#define TL_COMMON_BLOBMSG_READER_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string_view>

extern "C" {
#include <libubox/blobmsg.h>
}

namespace tl::blobmsg {

// Calls fn(attr, valid) for each attribute of a run of len bytes starting at first, in order, as
// blobmsg_for_each_attr steps through them; valid is blobmsg_check_attr(attr, names). The walk
// ends where the rest cannot hold the next attribute (the rest is not read), or when fn
// returns false.
template <typename F>
void for_each_attr(const struct blob_attr *first, size_t len, bool names, F fn)
{
	struct blob_attr *pos;
	size_t rem = len;
	__blobmsg_for_each_attr(pos, const_cast<struct blob_attr *>(first), rem) {
		if (!fn(static_cast<const struct blob_attr *>(pos), blobmsg_check_attr(pos, names)))
			return;
	}
}

// Whether an attribute holds further attributes: a table or an array.
inline bool is_container(const struct blob_attr *attr)
{
	return blob_is_extended(attr) &&
	       (blobmsg_type(attr) == BLOBMSG_TYPE_TABLE || blobmsg_type(attr) == BLOBMSG_TYPE_ARRAY);
}

inline bool is_table(const struct blob_attr *attr)
{
	return blob_is_extended(attr) && blobmsg_type(attr) == BLOBMSG_TYPE_TABLE;
}

// The children of a table or an array (or of a message's plain data attribute) that has
// passed blobmsg_check_attr: as for_each_attr, with a name required of a table's children.
template <typename F>
void for_each_child(const struct blob_attr *container, F fn)
{
	for_each_attr(static_cast<const struct blob_attr *>(blobmsg_data(container)),
		      blobmsg_data_len(container), is_table(container), fn);
}

// The run of attributes inside an attribute that nobody has checked, such as the data
// attribute of a bus message: false when its own header cannot hold what it claims (a length
// below a header, or a name header running past the attribute).
inline bool payload_of(const struct blob_attr *attr, const struct blob_attr **data, size_t *len)
{
	if (blob_raw_len(attr) < sizeof(struct blob_attr))
		return false;
	if (blob_is_extended(attr)) {
		if (blob_len(attr) < sizeof(struct blobmsg_hdr))
			return false;
		const struct blobmsg_hdr *hdr = static_cast<const struct blobmsg_hdr *>(blob_data(attr));
		if (static_cast<size_t>(blobmsg_hdrlen(blobmsg_namelen(hdr))) > blob_len(attr))
			return false;
	}
	*data = static_cast<const struct blob_attr *>(blobmsg_data(attr));
	*len = blobmsg_data_len(attr);
	return true;
}

// The name of an extended attribute, when it lies wholly within the attribute (its length,
// its bytes and the NUL after them); false for a plain attribute and for a name that does
// not. Only bytes the attribute's own length covers are read.
inline bool name_of(const struct blob_attr *attr, std::string_view *name)
{
	if (!blob_is_extended(attr) || blob_raw_len(attr) < sizeof(struct blob_attr) + sizeof(struct blobmsg_hdr))
		return false;
	const struct blobmsg_hdr *hdr = static_cast<const struct blobmsg_hdr *>(blob_data(attr));
	size_t len = blobmsg_namelen(hdr);
	if (sizeof(struct blob_attr) + sizeof(struct blobmsg_hdr) + len + 1 > blob_raw_len(attr) || hdr->name[len] != '\0')
		return false;
	*name = std::string_view(reinterpret_cast<const char *>(hdr->name), len);
	return true;
}

// The value of an attribute that has passed blobmsg_check_attr, as libubox's getters read it.
struct value {
	int type;			// BLOBMSG_TYPE_UNSPEC to BLOBMSG_TYPE_DOUBLE
	uint64_t bits;			// INT8, INT16, INT32, INT64: blobmsg_get_u8, _u16, _u32, _u64
	double real;			// DOUBLE
	std::string_view text;		// STRING: the bytes before its NUL
};

inline value value_of(const struct blob_attr *attr)
{
	struct blob_attr *a = const_cast<struct blob_attr *>(attr);
	value v{blobmsg_type(attr), 0, 0, {}};
	switch (v.type) {
	case BLOBMSG_TYPE_STRING: {
		const char *text = static_cast<const char *>(blobmsg_data(a));
		v.text = std::string_view(text, strnlen(text, blobmsg_data_len(a)));
		break;
	}
	case BLOBMSG_TYPE_INT64:
		v.bits = blobmsg_get_u64(a);
		break;
	case BLOBMSG_TYPE_INT32:
		v.bits = blobmsg_get_u32(a);
		break;
	case BLOBMSG_TYPE_INT16:
		v.bits = blobmsg_get_u16(a);
		break;
	case BLOBMSG_TYPE_INT8:
		v.bits = blobmsg_get_u8(a);
		break;
	case BLOBMSG_TYPE_DOUBLE:
		v.real = blobmsg_get_double(a);
		break;
	}
	return v;
}

} // namespace tl::blobmsg

#endif
