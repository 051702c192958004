// radio_test_util.h: helpers of the radio-report unit tests: reply messages built with libnl, captured standard output
#pragma once

#include <net/if.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <linux/nl80211.h>
#include <netlink/attr.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>

namespace radio_test {

struct MsgFree {
	void operator()(struct nl_msg *msg) const { nlmsg_free(msg); }
};
using Msg = std::unique_ptr<struct nl_msg, MsgFree>;

// An nl80211 reply message with the generic netlink header of cmd; attributes follow.
inline Msg reply(int cmd = NL80211_CMD_NEW_INTERFACE)
{
	Msg msg(nlmsg_alloc());
	genlmsg_put(msg.get(), 0, 0, 0x1c, 0, 0, static_cast<uint8_t>(cmd), 1);
	return msg;
}

inline void put_bytes(struct nl_msg *msg, int type, const std::string &bytes)
{
	nla_put(msg, type, static_cast<int>(bytes.size()), bytes.data());
}

inline unsigned int lo_index()
{
	return if_nametoindex("lo");
}

// Everything written to standard output while it lives, split into lines.
class Stdout {
public:
	Stdout()
	{
		fflush(stdout);
		file_ = tmpfile();
		saved_ = dup(STDOUT_FILENO);
		dup2(fileno(file_), STDOUT_FILENO);
	}
	~Stdout() { finish(); }

	std::string text()
	{
		finish();
		return text_;
	}

	std::vector<std::string> lines()
	{
		std::vector<std::string> out;
		std::string all = text();
		size_t start = 0;
		while (start < all.size()) {
			size_t end = all.find('\n', start);
			if (end == std::string::npos) {
				out.push_back(all.substr(start) + "<no newline>");
				break;
			}
			out.push_back(all.substr(start, end - start));
			start = end + 1;
		}
		return out;
	}

private:
	void finish()
	{
		if (!file_)
			return;
		fflush(stdout);
		dup2(saved_, STDOUT_FILENO);
		close(saved_);
		rewind(file_);
		char buf[4096];
		size_t n;
		while ((n = fread(buf, 1, sizeof(buf), file_)) > 0)
			text_.append(buf, n);
		fclose(file_);
		file_ = nullptr;
	}

	FILE *file_ = nullptr;
	int saved_ = -1;
	std::string text_;
};

}  // namespace radio_test
