// The uci context: allocation, release and its directories
#include <stdlib.h>
#include <string.h>

#include "delta.h"
#include "elements.h"
#include "errors.h"

namespace libuci {

namespace {

// Creates, configures and releases the context that holds the loaded packages, the directories and
// the error state. The directory setters share this helper, which clears the previous error,
// copies the new string and only then frees the old one, so a failed copy leaves the old directory
// in place. The save directory is kept twice, as a field and as the last delta path, so setting it
// updates both.
int set_dir(struct uci_context *ctx, char **field, const char *dir)
{
	if (ctx == nullptr)
		return UCI_ERR_INVAL;
	enter(ctx);
	if (dir == nullptr)
		return fail(ctx, UCI_ERR_INVAL);
	char *copy = strdup(dir);
	if (copy == nullptr)
		return fail(ctx, UCI_ERR_MEM);
	free(*field);
	*field = copy;
	return UCI_OK;
}

} // namespace

} // namespace libuci

UCI_API struct uci_context *uci_alloc_context(void)
{
	struct uci_context *ctx = static_cast<struct uci_context *>(calloc(1, sizeof(*ctx)));
	if (ctx == nullptr)
		return nullptr;
	libuci::list_init(&ctx->root);
	libuci::list_init(&ctx->backends);
	libuci::list_init(&ctx->delta_path);
	ctx->flags = static_cast<enum uci_flags>(UCI_FLAG_STRICT | UCI_FLAG_SAVED_DELTA);
	ctx->confdir = strdup(UCI_CONFDIR);
	ctx->savedir = strdup(UCI_SAVEDIR);
	ctx->conf2dir = strdup(UCI_CONF2DIR);
	if (ctx->confdir == nullptr || ctx->savedir == nullptr || ctx->conf2dir == nullptr ||
	    libuci::move_delta_path_last(ctx, UCI_SAVEDIR) != UCI_OK) {
		// This works on a half-built context: calloc left unset pointers null and the lists are
		// already initialised.
		uci_free_context(ctx);
		return nullptr;
	}
	return ctx;
}

UCI_API void uci_free_context(struct uci_context *ctx)
{
	if (ctx == nullptr)
		return;
	struct uci_element *e, *tmp;
	// The safe loop fetches the next package before the body frees the current one.
	uci_foreach_element_safe(&ctx->root, tmp, e) {
		libuci::list_del(&e->list);
		libuci::package_free(uci_to_package(e));
	}
	libuci::free_delta_paths(ctx);
	free(ctx->pctx);
	free(ctx->confdir);
	free(ctx->savedir);
	free(ctx->conf2dir);
	free(ctx->buf);
	free(ctx);
}

UCI_API int uci_set_confdir(struct uci_context *ctx, const char *dir)
{
	// The field address is formed only for a real context; set_dir returns before using the null
	// one.
	return libuci::set_dir(ctx, ctx != nullptr ? &ctx->confdir : nullptr, dir);
}

// The former save directory stays in the search list, now in front of the new one.
UCI_API int uci_set_savedir(struct uci_context *ctx, const char *dir)
{
	int result = libuci::set_dir(ctx, ctx != nullptr ? &ctx->savedir : nullptr, dir);
	if (result != UCI_OK)
		return result;
	// The save directory is always the last place change files are read from.
	result = libuci::move_delta_path_last(ctx, dir);
	return result == UCI_OK ? UCI_OK : libuci::fail(ctx, result);
}

UCI_API int uci_add_delta_path(struct uci_context *ctx, const char *dir)
{
	if (ctx == nullptr)
		return UCI_ERR_INVAL;
	libuci::enter(ctx);
	if (dir == nullptr || dir[0] == '\0')
		return libuci::fail(ctx, UCI_ERR_INVAL);
	int result = libuci::add_delta_path(ctx, dir);
	return result == UCI_OK ? UCI_OK : libuci::fail(ctx, result);
}

UCI_API int uci_set_conf2dir(struct uci_context *ctx, const char *dir)
{
	return libuci::set_dir(ctx, ctx != nullptr ? &ctx->conf2dir : nullptr, dir);
}
