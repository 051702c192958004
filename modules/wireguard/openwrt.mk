# openwrt.mk - the OpenWrt package of core.wireguard: its menu entry (the feed's Makefile adds what it installs)
define Package/tarnlet-wireguard-collector
  $(call Package/tarnlet/Default)
  TITLE:=tarnlet collector of the WireGuard interfaces and peers (core.wireguard)
  DEPENDS:=+tarnlet-agent +libnl-tiny
endef

define Package/tarnlet-wireguard-collector/description
  Reports every WireGuard interface and its peers: public keys, endpoints, latest handshakes,
  received and sent bytes, allowed IPs and keep-alive intervals, read from the kernel over
  generic netlink. Reading the peers needs CAP_NET_ADMIN; without it only the interfaces' names
  are reported.
endef
