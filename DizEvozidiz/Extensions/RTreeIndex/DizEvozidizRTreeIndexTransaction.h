#pragma once

// DizEvozidizRTreeIndexTransaction: an R-tree index's part of one transaction. Keeps the R-tree
// equal to what the handler says of the stored rows (through the row hooks) and answers queries
// (DizEvozidizQueryIndexTransaction.h).
//
// A row is written only when the handler gives a number for every column, no minimum above its
// maximum and no NaN. A row for which the handler gives nothing has no entry (an update that gives
// nothing removes the old one); an update with an unusable box writes nothing and keeps the old one. SQLite refuses to
// write an R-tree while one of its cursors is open, so in a read-write transaction the matching rowids are read before
// any block runs.
//
// Threads: only on the store connection's queue, inside its transaction.

#include <memory>
#include <string>

#include "DizEvozidiz/Extensions/RTreeIndex/DizEvozidizRTreeIndexConnection.h"
#include "DizEvozidiz/Extensions/RowIndex/DizEvozidizQueryIndexTransaction.h"

class DizEvozidizRTreeIndexTransaction
    : public DizEvozidizExtensionPart<DizEvozidizRTreeIndexTransaction, DizEvozidizQueryIndexTransaction,
                                      DizEvozidizRTreeIndexConnection> {
  DIZ_EXTENSION_CLASS(DizEvozidizRTreeIndexTransaction, DizEvozidizQueryIndexTransaction)

 public:
  const DizEvozidizRTreeIndexConnection::Ptr& indexConnection() const { return owner(); }

 protected:
  DizEvozidizRTreeIndexTransaction(DizEvozidizRTreeIndexConnection::Ptr connection,
                                   DizEvozidizReadTransaction* transaction);

  // fillValues: true when the handler gave at least one value that is neither nil nor null.
  DIZ_ROW_INDEX_SUPPLIES(DIZ_OVERRIDE_ROW_INDEX_SUPPLY)

 private:
  const DizEvozidizRTreeIndex& index() const { return *owner()->rTreeIndex(); }
};
