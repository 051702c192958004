# openwrt.mk - the OpenWrt package of core.netdev: its menu entry (the feed's Makefile adds what it installs)
define Package/tarnlet-netdev-collector
  $(call Package/tarnlet/Default)
  TITLE:=tarnlet collector of the network interfaces (core.netdev)
  DEPENDS:=+tarnlet-agent
endef

define Package/tarnlet-netdev-collector/description
  Reports every network interface: state, carrier, MTU, MAC and IP addresses, and the
  64-bit traffic, error and drop counters.
endef
