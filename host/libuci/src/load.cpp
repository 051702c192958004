// uci_load and uci_unload: reading configuration files into packages
#include "load.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "delta.h"
#include "elements.h"
#include "errors.h"
#include "parser.h"
#include "validate.h"

namespace libuci {

namespace {

// Frees a malloc'd pointer when it goes out of scope.
struct free_guard
{
	// Set to nullptr once something else owns the memory; free ignores a null pointer.
	void *ptr;
	~free_guard() { free(ptr); }
};

bool is_regular_file(const char *path)
{
	struct stat st;
	return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

char *join_path(const char *dir, const char *name)
{
	char *path = nullptr;
	if (asprintf(&path, "%s/%s", dir, name) < 0)
		return nullptr;
	return path;
}

} // namespace

int read_file(const char *path, char **data, size_t *len)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return UCI_ERR_IO;
	// The buffer doubles until read reports the end, so no size is needed beforehand: 5000 bytes
	// fill the first 4096, then go on in a buffer of 8192.
	size_t cap = 4096, used = 0;
	char *buf = static_cast<char *>(malloc(cap));
	int result = buf != nullptr ? UCI_OK : UCI_ERR_MEM;
	while (result == UCI_OK) {
		if (used == cap) {
			char *grown = static_cast<char *>(realloc(buf, cap * 2));
			if (grown == nullptr) {
				result = UCI_ERR_MEM;
				break;
			}
			buf = grown;
			cap *= 2;
		}
		ssize_t n = read(fd, buf + used, cap - used);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			result = UCI_ERR_IO;
		} else if (n == 0) {
			break;
		} else {
			used += static_cast<size_t>(n);
		}
	}
	close(fd);
	if (result != UCI_OK) {
		// buf is null after a failed malloc and still the old block after a failed realloc; free
		// takes both.
		free(buf);
		return result;
	}
	*data = buf;
	*len = used;
	return UCI_OK;
}

int load_package(struct uci_context *ctx, const char *name, struct uci_package **package)
{
	if (name == nullptr)
		return UCI_ERR_INVAL;

	char *filename = nullptr;
	const char *package_name = name;
	bool in_confdir = false, uses_conf2 = false;
	// Only /path and ./path are taken as paths; ../path is refused as not found.
	if (name[0] == '/' || name[0] == '.') {
		// A path outside the configuration directory.
		if (name[0] == '.' && name[1] != '/')
			return UCI_ERR_NOTFOUND;
		filename = strdup(name);
		// The name holds a slash here, so strrchr finds one: /tmp/network becomes package network.
		package_name = strrchr(name, '/') + 1;
	} else {
		if (!validate_package(name))
			return UCI_ERR_INVAL;
		in_confdir = true;
		if (ctx->conf2dir != nullptr && ctx->conf2dir[0] != '\0') {
			filename = join_path(ctx->conf2dir, name);
			if (filename == nullptr)
				return UCI_ERR_MEM;
			// A regular file in conf2dir takes precedence; otherwise the name is looked for in
			// confdir.
			uses_conf2 = is_regular_file(filename);
			if (!uses_conf2) {
				free(filename);
				filename = nullptr;
			}
		}
		if (filename == nullptr)
			filename = join_path(ctx->confdir, name);
	}
	if (filename == nullptr)
		return UCI_ERR_MEM;
	free_guard filename_guard{filename};

	if (!is_regular_file(filename))
		return UCI_ERR_NOTFOUND;
	if (!validate_package(package_name))
		return UCI_ERR_INVAL;
	// Checked before the file is read, so a package already in the context costs no parsing and
	// stays as it is.
	if (lookup_list(&ctx->root, package_name) != nullptr)
		return UCI_ERR_DUPLICATE;

	char *data = nullptr;
	size_t len = 0;
	int result = read_file(filename, &data, &len);
	if (result != UCI_OK)
		return result;
	free_guard data_guard{data};

	struct uci_package *p = package_alloc(ctx, package_name);
	if (p == nullptr)
		return UCI_ERR_MEM;
	// The package joins ctx->root only after parsing and the staged changes have succeeded, so a
	// failure needs no unlinking, just package_free.
	result = parse_config(ctx, p, data, len);
	// What uci set/add/delete staged and nobody committed is part of what a reader sees.
	if (result == UCI_OK && in_confdir)
		result = apply_change_files(ctx, p);
	if (result != UCI_OK) {
		package_free(p);
		return result;
	}
	// The package takes over filename, so the guard has to let go of it or the path would be freed
	// on return.
	p->path = filename;
	filename_guard.ptr = nullptr;
	p->has_delta = in_confdir;
	p->uses_conf2 = uses_conf2;
	list_add_tail(&ctx->root, &p->e.list);
	*package = p;
	return UCI_OK;
}

} // namespace libuci

UCI_API int uci_load(struct uci_context *ctx, const char *name, struct uci_package **package)
{
	if (ctx == nullptr)
		return UCI_ERR_INVAL;
	libuci::enter(ctx);
	if (package != nullptr)
		*package = nullptr;
	struct uci_package *p = nullptr;
	// load_package writes through its pointer on success, so it gets a local one, as package may
	// be null.
	int result = libuci::load_package(ctx, name, &p);
	if (result != UCI_OK)
		return libuci::fail(ctx, result);
	if (package != nullptr)
		*package = p;
	return UCI_OK;
}

UCI_API int uci_unload(struct uci_context *ctx, struct uci_package *p)
{
	if (ctx == nullptr)
		return UCI_ERR_INVAL;
	libuci::enter(ctx);
	if (p == nullptr)
		return libuci::fail(ctx, UCI_ERR_INVAL);
	// The list node sits inside the package, so it has to be unlinked while that memory still
	// exists.
	libuci::list_del(&p->e.list);
	libuci::package_free(p);
	return UCI_OK;
}
