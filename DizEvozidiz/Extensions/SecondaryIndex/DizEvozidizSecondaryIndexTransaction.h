#pragma once

// DizEvozidizSecondaryIndexTransaction: a secondary index's part of one transaction. Keeps the
// index table equal to what the handler says of the stored rows (through the row hooks) and
// answers queries (DizEvozidizQueryIndexTransaction.h).
//
// Besides the queries of every queried row index: the indexed values of one column, and aggregate
// queries. A failing step of an aggregate and a query that cannot be prepared are failures (nil),
// each logged.
//
// Threads: only on the store connection's queue, inside its transaction.

#include <memory>
#include <string>

#include "DizEvozidiz/Extensions/RowIndex/DizEvozidizQueryIndexTransaction.h"
#include "DizEvozidiz/Extensions/SecondaryIndex/DizEvozidizSecondaryIndexConnection.h"

class DizEvozidizSecondaryIndexTransaction
    : public DizEvozidizExtensionPart<DizEvozidizSecondaryIndexTransaction, DizEvozidizQueryIndexTransaction,
                                      DizEvozidizSecondaryIndexConnection> {
  DIZ_EXTENSION_CLASS(DizEvozidizSecondaryIndexTransaction, DizEvozidizQueryIndexTransaction)

 public:
  const DizEvozidizSecondaryIndexConnection::Ptr& indexConnection() const { return owner(); }

  // ---- Queries ----
  using IndexedValueBlock = std::function<void(const platform::Value& value, bool& stop)>;

  // Each value by its SQLite storage class: integer, double, string, data; nil for NULL.
  [[nodiscard]] bool enumerateIndexedValuesInColumn(const std::string& column, const DizEvozidizQueryPtr& query,
                                                    const IndexedValueBlock& block);
  // The aggregate's value (SQL NULL gives the null value); nil for a plain query or a failure.
  platform::Value performAggregateQuery(const DizEvozidizQueryPtr& query);

 protected:
  DizEvozidizSecondaryIndexTransaction(DizEvozidizSecondaryIndexConnection::Ptr connection,
                                       DizEvozidizReadTransaction* transaction);

  DIZ_ROW_INDEX_SUPPLIES(DIZ_OVERRIDE_ROW_INDEX_SUPPLY)

 private:
  const DizEvozidizSecondaryIndex& index() const { return *owner()->secondaryIndex(); }
};
