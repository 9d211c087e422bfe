// One-statement reads of the store's rows for the view's sorted placement (DizEvozidizViewInternal.h).

#include <sqlite3.h>

#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "DizEvozidiz/DizEvozidizTransactionInternal.h"
#include "DizEvozidiz/DizEvozidizTransactionSqlInternal.h"
#include "DizEvozidiz/Extensions/Views/DizEvozidizViewConnection.h"
#include "DizEvozidiz/Extensions/Views/DizEvozidizViewInternal.h"

using platform::Value;

bool DizViewReadCollectionKeyObject(DizEvozidizReadTransaction& transaction, DizEvozidizViewConnection& viewConnection,
                                    std::int64_t rowid, DizCollectionKeyPtr* collectionKey, Value* object) {
  auto& c = DizInternal(*transaction.connection());
  // A known key leaves at most the object to read: the store's own path does that.
  if (c.keyCache.containsKey(rowid)) return transaction.getCollectionKeyObject(collectionKey, object, rowid);

  *collectionKey = nullptr;
  *object = Value();
  sqlite3_stmt* statement = viewConnection.rows_getKeyAndDataForRowidStatement();
  if (!statement) return false;
  DizStatementScope scope(statement, false);
  sqlite3_bind_int64(statement, 1, rowid);
  const int status = sqlite3_step(statement);
  if (status != SQLITE_ROW) {
    if (status != SQLITE_DONE) {
      DIZ_TXN_LOG_ERROR("%@: Error executing 'rows_getKeyAndDataForRowidStatement': %d %s", status,
                        sqlite3_errmsg(c.db));
      c.noteStatementFailure(status);
    }
    return false;
  }
  DizCollectionKeyPtr ck = DizCollectionKey::make(DizColumnText(statement, 0), DizColumnText(statement, 1));
  c.keyCache.setObject(ck, rowid);
  // The object cache, when it holds the row, is what the store's reads answer with.
  if (const Value* cached = c.objectCache ? c.objectCache->objectForKey(ck) : nullptr) {
    *object = *cached;
  } else {
    *object = DizDeserializeObject(c, ck->collection(), ck->key(), DizColumnBytes(statement, 2));
    if (c.objectCache && !object->isNil()) c.objectCache->setObject(*object, ck);
  }
  *collectionKey = std::move(ck);
  return true;
}
