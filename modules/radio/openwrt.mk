# openwrt.mk - the OpenWrt package of core.radio: its menu entry (the feed's Makefile adds what it installs)
define Package/tarnlet-radio-collector
  $(call Package/tarnlet/Default)
  TITLE:=tarnlet collector of the radios and their stations (core.radio)
  DEPENDS:=+tarnlet-agent +libnl-tiny
endef

define Package/tarnlet-radio-collector/description
  Reports every nl80211 interface (mode, channel, signal, noise, survey, transmit power) and
  the stations or mesh peers on it, with their signal, bitrates and 64-bit counters.
endef
