#pragma once

// Layouts of the session messages: the start of the API session, the next valid order id that
// marks it ready, and the error and information notices (ERR_MSG). The handshake itself is
// framing (codec.h). Each `layout` visits the fields of a message after its id with FieldIn or
// FieldOut (field_io.h).

#include "core/ibkr/tws/field_io.h"
#include "core/ibkr/tws/messages.h"

namespace tidedesk::ibkr::tws {

template <class IO>
void layout(IO& io, StartApi& m, int sv);
template <class IO>
void layout(IO& io, NextValidId& m, int sv);
template <class IO>
void layout(IO& io, Notice& m, int sv);

}  // namespace tidedesk::ibkr::tws
