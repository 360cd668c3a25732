// schema.h - the key database's schema of each dialect and the TP_ERROR
// texts (db/), built into the tool so that it needs no source tree.
#pragma once

#include <string>

#include "Db/dialect.h"

namespace tvx {

const char *schema_text(tolvex::db::Dialect dialect);
const char *error_texts();

// The whole script an operator loads with the dialect's own client: the
// schema, then the TP_ERROR texts in one transaction.
std::string schema_script(tolvex::db::Dialect dialect);

}  // namespace tvx
