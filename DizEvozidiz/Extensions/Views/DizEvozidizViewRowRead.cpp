// One-statement reads of the store's rows for the view's sorted placement (DizEvozidizViewInternal.h).

#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "DizEvozidiz/DizEvozidizTransactionInternal.h"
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
  // A row that does not read is passed over without asking SQLite (a read that meets damaged pages
  // would make it refuse every write of a read-write transaction).
  if (c.skipsUnreadableRow(rowid)) return false;
  auto statement = viewConnection.statement(DizViewStatement::kRowGetKeyAndData);
  if (!statement) return false;
  statement.bindInt64(1, rowid);
  const DizStepResult result = statement.step();
  if (!result.isRow()) {
    if (result.isError()) {
      DIZ_TXN_LOG_ERROR("%@: Error executing 'rows_getKeyAndDataForRowidStatement': %d %s", result.code,
                        result.message.c_str());
      c.noteRowReadFailure(rowid, result.code);
    }
    return false;
  }
  DizCollectionKeyPtr ck = DizCollectionKey::make(statement.columnText(0), statement.columnText(1));
  c.keyCache.setObject(ck, rowid);
  // The object cache, when it holds the row, is what the store's reads answer with.
  if (const Value* cached = c.objectCache ? c.objectCache->objectForKey(ck) : nullptr) {
    *object = *cached;
  } else {
    *object = DizDeserializeObject(c, ck->collection(), ck->key(), statement.columnBytes(2));
    if (c.objectCache && !object->isNil()) c.objectCache->setObject(*object, ck);
  }
  *collectionKey = std::move(ck);
  return true;
}
