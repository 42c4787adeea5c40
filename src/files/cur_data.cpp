#include "files/cur_data.h"

namespace acqd {

void WriteCurData() {}

}  // namespace acqd
