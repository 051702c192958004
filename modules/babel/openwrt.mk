# openwrt.mk - the OpenWrt package of core.routing.babel: its menu entry (the feed's Makefile adds what it installs)
define Package/tarnlet-babel-collector
  $(call Package/tarnlet/Default)
  TITLE:=tarnlet collector of the local Babel daemon (core.routing.babel)
  DEPENDS:=+tarnlet-agent
endef

define Package/tarnlet-babel-collector/description
  Reports the router id, link-local addresses, neighbours and exported routes of the local
  Babel daemon, read from its local interface on [::1]:33123.
endef
