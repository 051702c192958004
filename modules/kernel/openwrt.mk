# openwrt.mk - the OpenWrt package of core.kernel: its menu entry (the feed's Makefile adds what it installs)
define Package/tarnlet-kernel-collector
  $(call Package/tarnlet/Default)
  TITLE:=tarnlet collector of the CPU times and kernel counters (core.kernel)
  DEPENDS:=+tarnlet-agent
endef

define Package/tarnlet-kernel-collector/description
  Reports the time each CPU spent in each mode, context switches, interrupts, forks, the run
  queue and the connection tracking table's use and size.
endef
