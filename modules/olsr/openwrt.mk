# openwrt.mk - the OpenWrt package of core.routing.olsr: its menu entry (the feed's Makefile adds what it installs)
define Package/tarnlet-olsr-collector
  $(call Package/tarnlet/Default)
  TITLE:=tarnlet collector of the local OLSR daemon (core.routing.olsr)
  DEPENDS:=+tarnlet-agent
endef

define Package/tarnlet-olsr-collector/description
  Reports the router id, announced networks, interface addresses and neighbour links of the
  local OLSR daemon, read from its JSON information service on 127.0.0.1:9090.
endef
