# openwrt.mk - the OpenWrt package of core.system: its menu entry (the feed's Makefile adds what it installs)
define Package/tarnlet-system-collector
  $(call Package/tarnlet/Default)
  TITLE:=tarnlet collector of the node's own state (core.system)
  DEPENDS:=+tarnlet-agent
endef

define Package/tarnlet-system-collector/description
  Reports hostname, kernel release, uptime, load, memory, processes, the root and overlay
  file systems, and the board and firmware facts that procd serves on the bus.
endef
