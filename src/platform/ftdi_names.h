// Names of converters on Windows.
//
// The device instance IDs that FTDI's Windows bus driver (FTDIBUS) gives its serial ports, and
// the converter serial numbers in them.  Pure text work, so it is built and tested on every
// platform; the Windows port lister (platform/windows) feeds it what SetupAPI reports.
//
// Form: "FTDIBUS\VID_<vid>+PID_<pid>+<serial><channel>\<instance>", for example
// "FTDIBUS\VID_0403+PID_6001+A50285BIA\0000": vendor 0403, product 6001, USB serial number
// "A50285BI", channel 'A' (the first of the chip's interfaces; a dual or quad chip has B, C, D).
// Case does not matter in the fixed parts; the serial number keeps its case.  A converter without
// a serial number gets a location-made ID with '&' in that place ("5&2A3B4C5D&0&1"): it has no
// name that survives a re-plug, so it is not taken.
//
// No state; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace acqd {

struct FtdiInstanceId {
  unsigned vendor_id = 0;
  unsigned product_id = 0;
  std::string usb_serial;  // the USB device's serial number, without the channel letter
  char channel = 'A';      // 'A' for the first interface
};

// The parts of an FTDIBUS instance ID, or nothing for any other ID (another bus, a malformed
// one, or one without a serial number).
std::optional<FtdiInstanceId> ParseFtdiInstanceId(std::string_view id);

// The serial numbers to report for a set of ports, as the vendor's library names them: the USB
// serial number alone for a converter with one port, with the channel letter appended for each
// port of a multi-port chip.  In the order given.
std::vector<std::string> FtdiReportedSerials(const std::vector<FtdiInstanceId>& ports);

// The COM ports of acqd's --com-ports option: "COM5,com7, COM9" -> {"COM5", "COM7", "COM9"}
// (split at commas, blanks around a name dropped, upper case, each name once).  A part that is
// not COM<1-256> makes the whole list invalid: nothing is returned and `bad` names the part.
std::optional<std::vector<std::string>> ParseComPortList(std::string_view text, std::string* bad);

}  // namespace acqd
