// The product's ActiveDate registry value, carried across an installation through a backup key.
#pragma once

#include "preserve/outcome.h"

namespace carryover {

// Copies the product's ActiveDate to the backup key. 0 when the copy was written; `outcome`
// says what was saved, or what is not and why.
int BackupActiveDateTime(Outcome& outcome);

// Puts the backup copy into an empty product value and removes the copy. 0 when it was copied
// back or nothing needed copying.
int RestoreActiveDateTime(Outcome& outcome);

} // namespace carryover
