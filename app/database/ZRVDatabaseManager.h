#pragma once

// ZRVDatabaseManager: the application's one gateway to its key-value store. It opens the database
// file, installs the application's serializer, deserializer and sanitizers, registers the views and
// the secondary index the interface reads, and makes the two connections everything else goes
// through:
//
//   main connection        reads of the interface and of the lookups below; always inside a
//                          long-lived read transaction, moved forward once per commit
//   background connection  every read-write transaction of the application, and some reads
//
// After each commit (the store's "DizEvozidizModifiedNotification", delivered on the main thread)
// the manager posts "UIDatabaseConnectionWillUpdateNotification", moves the main connection to the
// newest commit and posts "UIDatabaseConnectionDidUpdateNotification", whose user info holds under
// "UIDatabaseConnectionChangeNotificationsKey" the store's notifications of the commits the main
// connection moved over, oldest first (possibly none). Both are posted on the default notification
// centre with the manager as object.
//
// Database file: "<folder>/<executable name>Database.sqlite", where the folder is
// "<the user's data folder>/<executable name>" (the data folder: $XDG_DATA_HOME when set and
// absolute, else ~/.local/share) unless the setup names one, and the executable name is the
// bundle's "CFBundleExecutable" (else the running program's name). The store keeps its WAL and
// shared-memory files beside it.
//
// Stored objects: every model object is kept as its keyed archive under its uuid, in the collection
// of its class ("Events", "Collections", "Skins", "Options"; "CloudKit" is reserved for the cloud
// change token). Objects handed to a write become immutable (pre-sanitizer) and lose their change
// records once every extension has seen the write (post-sanitizer); objects read back are
// immutable. A writer reads, copies, changes the copy and writes the copy.
//
// Start-up failures: when the data folder cannot be created, or the store cannot be opened there,
// create() answers null with an error that says, in the user's words, which folder or file and
// why ("Zorvel cannot open its data file "…": the disk is full."; a file of a newer schema
// version, which the store leaves as it is: ZRVNewerVersionReason; the store's own error, with its
// SQLite code, is logged and kept underneath), and sharedInstance() raises
// "ZRVDatabaseManagerException" with that text: start-up stops there instead of going on without a
// database. A file the store found damaged is set aside by the store ("<file>.<n>.corrupt", its
// -wal and -shm beside it) and the rows it can still read are carried into a new file made in its
// place: the manager notes where the damaged file is kept (damagedFileCopy: the copy the store made
// when a run first met the damage, else the file it set aside; damagedFileLastRun: beside that copy,
// the file as that run left it, when the run changed it afterwards), how many events came over
// (recoveredEventCount) and how many the damaged file held (eventCountBeforeDamage) so that the
// application can tell the user. A stored object whose bytes no longer read as an archive (an
// overflow page written over), or whose class this version knows and refused for another reason
// than a newer version of it, is damage like a damaged page (the store's valueIsDamaged option): it
// is told, counted out of the summary and not carried; the objects of a newer version are not.
//
// The count before a damage: how many events the file held is kept beside it, in
// "<database file>.count" ("<events> <commit>": the number of events the events view lists and the
// store's commit counter they were counted at), so that it outlives the file being set aside. The
// count comes from what the view already holds, not from reading the events. The manager counts
// when it opens a sound file (and keeps the number when it differs from the one kept), after every
// commit of any connection (when the main connection moves to it, before the Did-update
// notification: the count is kept anew when its events differ from the last one kept), when it
// first meets damage, and once more at the end of a run (endOfRun); so after a run that did not
// end (a power cut, a kill) the count is that of its last commit the interface showed. A count
// whose read met damaged pages is not kept (the last sound one stays). The events a
// file lost without the user having been told (those a damaged file set aside held and that did
// not come over, or those a file lost since they were counted) stay in the count until the user
// has been told; what the user changes meanwhile moves it.
//
// A file that SQLite reads whole can still lack events: where the count kept beside it is larger
// than the events it lists and the file has had no commit since that count (an older copy of it
// put back, a lost WAL), the events missing are not in it. It is not damaged, and stays in use as it
// is (nothing is set aside or copied: nothing of it is lost, and its extensions' tables stay); the
// opening notes how many it holds and how many were counted (eventsMissingFromFile) for the
// application to tell, and the count beside the file keeps the missing events ("<events> missing")
// until the user has been told, however many starts that takes. A file that is not the one counted
// (fewer events, or at another commit than the count's) is also compared with the events of the
// pending reminders (eventsKnownElsewhere): how many of them it lacks is noted with the counts, and
// one that lacks every one of them is another collection of events (a copy from another computer,
// whatever the number of its commits), told so whatever number of events it holds ("<events>
// missing other" beside it until then: the reminders of its own events, scheduled meanwhile, are
// not taken for events it holds of those Zorvel knew). Where a damaged file was set aside at an
// earlier start whose notice the user never read (what was kept beside the file for it, "<database
// file>.untold", is still there; the count is "<events> untold"), the file made then is sound,
// whether it is short of the count or every event came over: that start's notice is shown again as
// it was (damagedFileCopy and the counts, restored from that record), never the sound file taken
// for damaged, at every start until it is read; where that record or a copy it names is gone, a
// file short of the count is told as one that holds fewer events than counted. A data file that holds no database at
// all (emptied, or shorter than a database's header) is damage where a WAL beside it holds frames (the store sets both
// aside, and carries the rows whose pages the WAL holds), or where the count beside it or what else the setup names
// (eventsKnownElsewhere: the pending reminders) says that there were events: it is set aside at once. Either way the
// notice counts against the larger of what the damaged file still tells and the count kept beside it.
//
// A WAL beside the data file that was written over another copy of the file (an older copy of the
// file put back beside the WAL a run that did not end left) is never used with it: the store sets
// the file (copied as found) and that WAL aside and opens the file alone (unmatchedJournalCopy says
// where the file went, for the application to tell; the WAL is beside it as
// DizEvozidiz::unmatchedWalPath of it, a name no SQLite program reads with it). Once the views are
// registered, the events only that WAL holds (the last saves of the run that did not end) are
// carried into the file, as they are from a copy written over the file while Zorvel runs; of an
// event both hold in other versions the newer stays, as then too: the WAL's where it was saved later
// than the file's (updatedAt; an edit saved after the copy was made), written over the file's in the
// same commit, and the file's otherwise (unmatchedJournalCarry says how many of each, and where the
// WAL stays, where a version of an event is left only in it); the copy of the file as found goes
// then, being the file in use. The count then tells whether the file lacks events, as for any older
// copy.
//
// Another data file put in place of the one in use while Zorvel runs (a file-sync tool that copies
// another copy beside it and renames it over the file): the store never writes to the file no path
// names any more; it keeps what it held beside the new file ("<file>.<n>.corrupt", its journal
// beside it) and goes on with the new one, a commit of its own: the manager moves the main
// connection to it as after any commit (its lists show what it holds, and its count is kept beside
// it). The manager posts ZRVDatabaseManagerFileReplacedNotification with both files and their
// counts of events for the application to tell. A write the store refused because it met the replacement is made again,
// on the new file, before the caller hears of it: nothing the user typed is lost. Its counts are
// those of the user's events (as the summary counts them: not the blank row of an event being
// added, which the counts kept beside the file leave out too). The edit open until
// then (an event being added or edited, the event the store did not take, and the draft kept of it)
// is carried into the new file before that notification, while the main connection still reads the
// file replaced, so that the editor open on it stays open with what was typed: an event being added
// is added to the new file under its uuid (unless the new file holds it already: it was saved to it
// meanwhile), an edited event the new file holds is opened for editing there, and an edited event
// the new file does not hold (deleted in that copy, or never in it) comes back as a new event being
// added, under a new uuid, with what was typed (carriedEdit; a draft kept for the old uuid afterwards
// goes under the new one). The new file's own edits left open and their drafts are dropped, as "+"
// drops them. The application then keeps the open editor's draft at once (it may hold more than was
// kept in the file replaced).
// Until the user has read the notice of it (fileReplacementsTold), the replacement is kept beside
// the data file ("<database file>.zorvel-replacement-notice": each kept copy with both counts and
// the events only it holds, oldest first; "<database file>.replaced" as earlier versions named it,
// taken over at the start), so that a run ended before (SIGTERM at a logout with the notice up) has
// the next start tell it again as it was (untoldFileReplacements); a replacement whose kept copy is
// gone is dropped from it. Each replacement knows the events Zorvel listed until then that the file
// put in place lacks (eventsOnlyKept): until its notice is read the notification manager keeps their
// reminders, and those alone (an event an earlier copy alone holds is that copy's, not this one's),
// so that each notice stops the reminders of what only its own copy holds when it is read, in
// whatever order the notices are read. (Of a replacement an earlier version recorded, which events
// those are is not known: until it is told, no reminder goes.)
// Another copy written over the data file in place ("cp copy zorvelDatabase.sqlite") is told the
// same way (writtenOver): the store goes on with the copy, carries into it the events only its
// journal held (those saved since the journal last went into the file), and keeps the journal aside
// (as DizEvozidiz::unmatchedWalPath of the copy's name: never read with a data file) only where it
// holds another version of an event the copy holds; the file as found, the copy itself, is not kept.
// Every event Zorvel listed until then that the copy lacks still (in neither the copy nor the
// journal: saved into the file before that program wrote over it) is written back into the copy,
// as Zorvel last read it (learnt after the start; see knowsListedEvents), through the manager's own
// writes (the cloud sync queue takes it), before anything is told. Of an event the copy holds in
// another version, the newer stays: Zorvel's where it was saved later than the copy's (updatedAt,
// which each save out of the editor stamps; an edit saved after the backup was made), written back
// the same way, and the copy's otherwise (edited later on another computer, say; or neither known as
// the newer). The notification says how many events were carried, how many were written back, how
// many edits were kept as saved, how many events stay in the copy's version, and how many of those
// Zorvel listed are in neither the copy nor the journal still (not known yet, or their write
// refused: a damaged copy, a folder that cannot be written, a full disk).
// An event deleted since the copy was made stays deleted: each event a commit of this process
// removes is noted beside the data file with the moment (deletedEventsPath: "<uuid>\t<seconds since
// 1970>" a line, the newest kDeletedEventsKept), and of the events the copy holds that Zorvel no
// longer lists, each noted so whose version there was not saved after it went (updatedAt; a version
// without its moment is the older) is deleted again in that same write (the cloud sync queue takes
// the delete), as is its draft; the notification counts them (deletedAgainEvents). One saved later
// than that (edited afterwards on another computer) stays, counted too (deletedChangedLaterEvents),
// as does a new event's blank row. The same holds where such a copy is found at the start beside the
// journal of a run that did not end (JournalCarry::deletedAgain, JournalCarry::deletedChangedLater).
// A journal an earlier version kept beside such a copy under the name SQLite reads with it ("-wal")
// is renamed so when its replacement is restored.
// Whichever way another file came, where it holds events but none (or few) of those Zorvel listed
// (which are none or few of its own) it is told as another collection of events (holdsOtherEvents);
// so is a file found at the start that holds none or few of the events listed when the last run
// kept its count (eventsMissingFromFile).
//
// Until the user has been told (isDamageUntold, damageTold), nothing the events that did not come
// over (or are missing from the file) leave behind goes: the notification manager removes none of
// their reminders, and the count beside the file stays the damaged file's ("<events> untold", or
// "<events> missing"), so that a start ended before the notice tells it again (its file now holds
// fewer events than counted).
//
// Refused writes: every write that does not commit is logged ("Database" category, with the
// store's error) and answered false; so is one that commits without a write the store refused alone
// (a write to a row that does not read: see DizEvozidizReadWriteTransaction::refusedWrites), told as
// the damage it is. When the user asked for it (adding, saving, editing,
// archiving, deleting an event, or dropping the unsaved ones), the manager also posts
// "ZRVDatabaseManagerWriteFailedNotification" (main thread, object the manager) whose user info
// holds under ZRVDatabaseManagerErrorKey an error (domain ZRVDatabaseManagerErrorDomain, code
// ZRVDatabaseManagerErrorWrite) that says, in the user's words, what did not happen and why ("The
// event was not saved: the disk is full.") and where the data file is, without the store's internal
// text (which is underneath it); the application shows it. The user info names the event the write
// was for (ZRVDatabaseManagerEventKey, its uuid; absent for a write of no one event) and says whether
// the data folder's leaving refused it (ZRVDatabaseManagerFolderMovedKey). Once such a write goes
// through, or any write once the data folder is back after its leaving was told, the manager posts
// "ZRVDatabaseManagerWriteWentThroughNotification" (main thread, object the manager; user info: the
// action in the user's words where the user asked for it, else "", the event's uuid where there is
// one, and ZRVDatabaseManagerFolderBackKey, true where the folder's leaving was told before it):
// what a refusal told no longer holds, and the application takes its notice back. A write refused as read-only where
// what could not be written at the start (unwritableData) can be written now says that Zorvel must be started again
// (ZRVRestartToWriteReason): SQLite keeps what it opened read-only (the shared memory of the WAL) for as long as the
// process has the file open. A data folder that cannot be written while the file, its WAL and its shared memory can is
// no refusal: the changes go to the WAL. Once the application has told the user at the start that the data cannot be
// written (unwritableDataTold), a refusal for it whose caller takes it (the editor, which says it itself) is not posted
// again.
//
// The data folder moved, renamed or deleted while Zorvel runs: the store commits nothing until it
// is back at its path (where the next start looks for it too), and says why
// (DizEvozidizErrorFolderMoved). A write the user asked for is refused with that reason
// (ZRVFolderMovedReason, ZRVFolderMovedSentence), never taken for another file put in place: it is
// posted once, and later refusals whose caller says them (the editor, which keeps what was typed)
// are not posted again until a write has gone through (the folder came back) and the folder left
// again. Nothing is kept aside, and the file where the folder went stays as it was.
//
// Objects a newer version of Zorvel wrote (a model version above this code's): they read as nothing
// (the lists leave them out), and once a read on any connection has met one, the store refuses
// every commit, the manager's and any other connection's of its database (cloud sync's among them;
// the transaction that met one is rolled back, and the refusal is DizEvozidizErrorWritesRefused):
// nothing is written over what the newer version stored. The refusal of a write the user asked for
// is posted as any other, its sentence saying that a newer version of Zorvel wrote the data file
// (ZRVNewerVersionReason).
//
// Damage met at run time: the first read or write of this manager's database that meets damaged
// pages of the file posts "ZRVDatabaseManagerDamagedFileNotification" (main thread, once per
// manager; user info: the path, and for a refused write its action and ZRVDatabaseManagerFailedActionKey,
// the sentence of what was not done). A write refused for damage before that is told by this one
// notification instead of a write-failed one. Afterwards the run goes on writing to the file in use:
// the store passes over the rows that do not read (a sorted view too), so adding an event and
// changing one that reads commit. A row the file lists may still not read back (a write committed
// past a damaged page that the reads meet): a new event whose row does not read is saved, when the
// person saves it, into a row of its own under a new uuid (the row left behind shows nothing, and
// counts as no edit), and the events this run saved once the file had met damage show as saved
// where their rows do not read (eventShownForUnreadableRow). The key of the row left behind is kept
// beside the data file ("<database file>.zorvel-ended-edits", one a line) until a start no longer
// finds that row: the salvage at the next start may read it and carry it as an event being added,
// which that start removes (its edit ended with the save) instead of taking it for a "+" the
// earlier run left open. A later write refused for damage whose caller takes the refusal (the
// editor, which says it in its own pop-up) is not posted again: the notification told it; other
// later ones post the write-failed notification.
//
// An event the store did not take: where the store refuses "+" (addEvent) or opening an event for
// editing (editEvent), the manager keeps that event, being added or being edited, in memory
// (unstoredEvent()), so that the editor opens on it all the same, from the first refusal on, and
// says itself why a save is refused (the refusal is posted too, unless its reason was told before:
// the damaged-file notification was posted, the data folder's leaving was told, or the start's
// notice that the data cannot be written was shown, unwritableDataTold). It is one of the events being added or edited
// (isAnyAddingEvent, isAnyEditingAddingEvent, editingAddingEvents). Saving it writes it to the store and, once that
// commits, lets it go; cancelling it (deleteEvent of a new one, setState active of an edited one)
// and dropAllEditingAddingEvents let it go without a write of it (where the data folder's leaving was
// told, the cancel's removal of drafts is written all the same: once the folder is back it commits
// and says so, ZRVDatabaseManagerFolderBackKey, and the notice of the leaving goes); an addEvent or
// editEvent that commits replaces it. Each change of it posts
// ZRVDatabaseManagerUnstoredEventDidChangeNotification (main thread, at once; object the manager).
// It is never synced and has no reminders.
//
// The open edit: the event an editor was opened on ("+", a pencil, an edit left open by an earlier
// run or carried into another file) is kept in memory until the person ends its edit (saved,
// cancelled, deleted, or dropped with every edit: "+" or another pencil), whatever the store meets
// meanwhile: the editor belongs to the person until then. Where the main connection, moved to a
// commit or to another file (copied over, written over, damaged, salvaged), no longer holds that
// event being added or edited, the manager shows it as the event the store did not take (an event
// the store does not hold at all, as a new one), so that the list keeps its editor in its row; a
// refused "+" or pencil keeps its event the same way, unless the open edit it was to drop is one the
// store holds: the drop and the new edit are one write, so that edit stays the open edit, still
// being added or edited in the store, and no second one opens (its editor stays the person's and
// says why). The list asks openEdit(), never the store,
// which editor it keeps. A damaged file may list the event (the events view holds its row) and yet
// not read it back (a damaged page on the way to it, though the write committed): that row is its
// row, and the list shows the open edit there (eventShownForUnreadableRow), never a second row for
// it; once saved, the row shows the event as saved.
//
// The editor's draft: what an editor open on an event being added or edited holds and has not
// saved (ZRVEventDraft), kept in "Drafts" under the event's uuid while the edit is open (the editor
// keeps it a moment after each change, and the panel closing and the program's end keep it too), so
// that closing the panel or the program's end (the tray menu's Quit, SIGTERM or SIGHUP at the
// session's end, the display lost, even kill -9 a moment after the last key) loses nothing typed:
// the next editor on that event takes it back. Each keep is one commit: one that a crash cuts off
// leaves the draft kept before it. It is never shown or counted as an event.
// There is at most one (keeping one removes any other), and only for an event being added or edited
// (or the event the store did not take). It goes in the commit that ends its edit: the event saved
// in another state (accept), deleted, set to another state (cancel), or dropped with every edit
// (dropAllEditingAddingEvents; "+" or an event opened for editing drop the other edits and their
// drafts). The drop at the start of an edit an earlier run left open keeps it (keepDrafts), for
// the editor opened again on the same event (addEvent with the draft's uuid, editEvent).
// A draft the store refuses to keep (its row on a damaged page of the file, a data file that cannot
// be written) is kept instead in a small file of its own beside the data file ("<database
// file>.zorvel-draft", written atomically; "<database file>.draft" as earlier versions named it,
// taken over at the start), which outlives the quit a damage notice asks for and the
// salvage at the next start: draft() and draftForEvent() answer it while the store holds no draft,
// so that the editor opened again takes it back. It goes once the store keeps a draft, and when its
// edit ends as the store's draft would (saved, cancelled, deleted, dropped, or another edit begun).
// Each draft carries the moment it was kept (updatedAt): where the store and the draft file both
// hold one, the newer is what the editor held last. An edit the person drops (cancelled, or dropped
// with "+" or a pencil) leaves the moment of the drop beside the data file ("<database
// file>.zorvel-discarded"), written before the store is asked: a draft kept before it is never put
// back, whatever file the store goes on with (a copy put in place that still holds it) and though the
// store refused to remove it.
//
// The cloud sync extension: when the setup (or, for the shared instance, the default factory)
// names a factory, setupDatabase() makes the extension with it between the views and the
// connections, keeps it as `cloudKitExtension`, suspends it three times and registers it
// asynchronously under "cloud_kit" (a failed registration is logged and the application goes on
// without sync). The cloud manager (app/cloud) releases the three suspensions. Without a factory
// no extension is registered.
//
// Threads: create() and sharedInstance() may be called from any thread (the shared instance is made
// once). Every other operation is called on the main thread: the main connection is moved there,
// and the lookups answer for the main connection's snapshot, which moves only when the
// Did-update notification is posted. Writes are synchronous: they run on the background
// connection's queue and the database's write queue and return after the commit. The closures
// given to the store run on the connection queues. The manager's own state is fixed when create()
// returns.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizOptions.h"
#include "DizEvozidiz/DizEvozidizSerializers.h"
#include "DizEvozidiz/Extensions/CloudKit/DizEvozidizCloudKit.h"
#include "DizEvozidiz/Extensions/Views/Utilities/DizEvozidizViewMappings.h"
#include "app/ZRVBundle.h"
#include "platform/runtime/error.h"
#include "platform/runtime/object.h"
#include "platform/services/bundle.h"
#include "platform/services/notification_center.h"
#include "platform/system/date.h"
#include "platform/system/locks.h"
#include "platform/system/thread_safety.h"

class DizEvozidizView;
class DizEvozidizFilteredView;
class DizEvozidizSecondaryIndex;
class DizEvozidizReadTransaction;
class DizEvozidizReadWriteTransaction;
class ZRVCollection;
class ZRVEvent;
class ZRVEventDraft;
class ZRVEventsSummary;
class ZRVOptionReview;
class ZRVOptionTrigger;
class ZRVSkin;

// ---- Collections of the store ----
inline constexpr std::string_view ZRVEventsCollection = "Events";
inline constexpr std::string_view ZRVCollectionsCollection = "Collections";
inline constexpr std::string_view ZRVSkinsCollection = "Skins";
inline constexpr std::string_view ZRVOptionsCollection = "Options";
inline constexpr std::string_view ZRVCloudKitCollection = "CloudKit";
// The draft of an open editor (ZRVEventDraft), under its event's uuid.
inline constexpr std::string_view ZRVDraftsCollection = "Drafts";

// ---- Registered extensions and their groups ----
inline constexpr std::string_view ZRVEventsViewName = "events_view";
inline constexpr std::string_view ZRVCollectionsViewName = "collections_view";
inline constexpr std::string_view ZRVCollectionsAvailableViewName = "collections_available_view";
inline constexpr std::string_view ZRVSkinsViewName = "skins_view";
inline constexpr std::string_view ZRVOptionsViewName = "options_view";
inline constexpr std::string_view ZRVEventsIndexName = "events_index";

inline constexpr std::string_view ZRVEventsActiveGroup = "events_active_group";
inline constexpr std::string_view ZRVEventsCompleteGroup = "events_complete_group";
inline constexpr std::string_view ZRVEventsArchivedGroup = "events_archived_group";
inline constexpr std::string_view ZRVCollectionsAvailableGroup = "collections_available_group";
inline constexpr std::string_view ZRVOptionsTriggersGroup = "options_triggers_group";
inline constexpr std::string_view ZRVOptionsReviewsGroup = "options_reviews_group";
// The index's one integer column: an event's state.
inline constexpr std::string_view ZRVEventsIndexStateColumn = "state";

// ---- The manager's notifications ----
inline constexpr std::string_view UIDatabaseConnectionWillUpdateNotification =
    "UIDatabaseConnectionWillUpdateNotification";
inline constexpr std::string_view UIDatabaseConnectionDidUpdateNotification =
    "UIDatabaseConnectionDidUpdateNotification";
inline constexpr std::string_view UIDatabaseConnectionChangeNotificationsKey =
    "UIDatabaseConnectionChangeNotificationsKey";

// ---- Resources: property lists of the application's bundle ----
inline constexpr std::string_view ZRVSkinsDataResource = "ZRVSkinsData";
inline constexpr std::string_view ZRVDefaultOptionsResource = "ZRVDefaultOptions";
inline constexpr std::string_view ZRVPropertyListResourceType = "plist";

// ---- Start-up failures ----
inline constexpr std::string_view ZRVDatabaseManagerErrorDomain = "org.zorvel.Zorvel.databasemanager";
static_assert(ZRVDatabaseManagerErrorDomain.starts_with(ZRVBundleIdentifier));
enum : std::int64_t {
  ZRVDatabaseManagerErrorDataFolder = 1,  // the folder of the database file could not be created
  ZRVDatabaseManagerErrorOpen = 2,        // the store could not open the file
  ZRVDatabaseManagerErrorWrite = 3,       // the store refused a write the user asked for
};
inline constexpr std::string_view ZRVDatabaseManagerException = "ZRVDatabaseManagerException";

// Why a data file a newer version of Zorvel wrote is left alone, in the user's words.
inline constexpr std::string_view ZRVNewerVersionReason =
    "a newer version of Zorvel wrote the data file, and this version leaves it as it is";

// Why a write is refused where the data file, once read-only, can be written now but this process
// still cannot write it (SQLite keeps what it opened read-only until the process ends).
inline constexpr std::string_view ZRVRestartToWriteReason =
    "the data file could not be written when Zorvel started; quit Zorvel and start it again to save changes";

// Why a write is refused where the data folder left its path while Zorvel runs (the store's
// DizEvozidizErrorFolderMoved), and what the refusal says next, before naming where the data file
// is: the folder put back is all it takes, and Zorvel looks for its data nowhere else.
inline constexpr std::string_view ZRVFolderMovedReason =
    "Zorvel's data folder was moved, renamed or deleted while Zorvel was running";
inline constexpr std::string_view ZRVFolderMovedSentence =
    "Put the folder back where it was to save changes: Zorvel looks for its data only there, also when it starts "
    "again.";

// What a refusal for a damaged data file says next, before naming where the data file is: the next start mends the
// file, and an editor left open comes back with what it holds (its draft outlives the file).
inline constexpr std::string_view ZRVDamagedFileRestartSentence =
    "Quit Zorvel and start it again: it then sets the damaged file aside and copies every event it can still read "
    "into a new data file, and an editor left open comes back with what it holds.";

// ---- Refused writes ----
inline constexpr std::string_view ZRVDatabaseManagerWriteFailedNotification =
    "ZRVDatabaseManagerWriteFailedNotification";
// User info: the error (a platform::Error; its description is the sentence for the user), what
// was being done in the user's words ("adding an event") and the database file's path.
inline constexpr std::string_view ZRVDatabaseManagerErrorKey = "error";
inline constexpr std::string_view ZRVDatabaseManagerActionKey = "action";
inline constexpr std::string_view ZRVDatabaseManagerPathKey = "path";
inline constexpr std::string_view ZRVDatabaseManagerFailedActionKey = "failedAction";
// The uuid of the event the write was for (a string; absent for a write of no one event), and
// whether the data folder's leaving refused it (a bool).
inline constexpr std::string_view ZRVDatabaseManagerEventKey = "event";
inline constexpr std::string_view ZRVDatabaseManagerFolderMovedKey = "folderMoved";

// ---- A write that went through ----
// Posted after a write the user asked for commits whole, and after the first write that commits once
// the data folder's leaving was told (see "Refused writes"). User info: ZRVDatabaseManagerActionKey
// (the action, "" for a write the user did not ask for or one the store took only in part),
// ZRVDatabaseManagerEventKey (where the write was for one event) and ZRVDatabaseManagerFolderBackKey.
inline constexpr std::string_view ZRVDatabaseManagerWriteWentThroughNotification =
    "ZRVDatabaseManagerWriteWentThroughNotification";
inline constexpr std::string_view ZRVDatabaseManagerFolderBackKey = "folderBack";

// ---- Damage met at run time ----
inline constexpr std::string_view ZRVDatabaseManagerDamagedFileNotification =
    "ZRVDatabaseManagerDamagedFileNotification";

// ---- Another data file put in place while Zorvel runs ----
// Posted (main thread, object the manager) once the store goes on with another data file that
// another program (a file-sync tool) put in place of the one in use. User info: the data file's
// path (ZRVDatabaseManagerPathKey), where what Zorvel held until then is kept
// (ZRVDatabaseManagerKeptCopyKey), and how many events each holds, stored in it: the copy kept and
// the file now in use (ZRVDatabaseManagerKeptEventsKey, ZRVDatabaseManagerFileEventsKey; absent
// where they could not be counted), and, where another program wrote its copy over the data file in
// place, ZRVDatabaseManagerWrittenOverKey (true); the kept copy is then Zorvel's journal, or empty
// where nothing was kept.
inline constexpr std::string_view ZRVDatabaseManagerFileReplacedNotification =
    "ZRVDatabaseManagerFileReplacedNotification";
inline constexpr std::string_view ZRVDatabaseManagerKeptCopyKey = "keptCopy";
inline constexpr std::string_view ZRVDatabaseManagerKeptEventsKey = "keptEvents";
inline constexpr std::string_view ZRVDatabaseManagerFileEventsKey = "fileEvents";
inline constexpr std::string_view ZRVDatabaseManagerWrittenOverKey = "writtenOver";
// Of a copy written over the data file: the events carried into it from Zorvel's journal, those
// Zorvel listed that are in neither, and those the journal kept holds in another version (each
// absent where not known).
inline constexpr std::string_view ZRVDatabaseManagerCarriedEventsKey = "carriedEvents";
inline constexpr std::string_view ZRVDatabaseManagerLostEventsKey = "lostEvents";
// Of a copy written over the data file: the events Zorvel listed that it lacked, written back into
// it (absent where none could be known).
inline constexpr std::string_view ZRVDatabaseManagerWrittenBackEventsKey = "writtenBackEvents";
// Of a copy written over the data file: the events it held in an older version than the one Zorvel
// saved since, kept as saved (Zorvel's version written back over the copy's), and those it holds in
// another version than Zorvel listed, not older, which stay as the copy holds them (each absent
// where not known).
inline constexpr std::string_view ZRVDatabaseManagerKeptEditEventsKey = "keptEditEvents";
inline constexpr std::string_view ZRVDatabaseManagerCopyVersionEventsKey = "copyVersionEvents";
// Of a copy written over the data file: the events it held that Zorvel deleted since, deleted again
// (absent where not known).
inline constexpr std::string_view ZRVDatabaseManagerDeletedAgainEventsKey = "deletedAgainEvents";
// Of a copy written over the data file: the events Zorvel deleted since that it holds in a version
// saved after that, which stay (absent where not known).
inline constexpr std::string_view ZRVDatabaseManagerDeletedChangedLaterEventsKey = "deletedChangedLaterEvents";
inline constexpr std::string_view ZRVDatabaseManagerJournalEventsKey = "journalEvents";
// How many events Zorvel listed until then, and how many of them the file put in place holds of its
// own (absent where not known).
inline constexpr std::string_view ZRVDatabaseManagerListedEventsKey = "listedEvents";
inline constexpr std::string_view ZRVDatabaseManagerSharedEventsKey = "sharedEvents";

// ---- An event the store did not take ----
inline constexpr std::string_view ZRVDatabaseManagerUnstoredEventDidChangeNotification =
    "ZRVDatabaseManagerUnstoredEventDidChangeNotification";

// What create() opens. The defaults are the application's own; tests name a folder of their own.
struct ZRVDatabaseManagerSetup {
  // The folder that holds the database file. Empty: "<the user's data folder>/<executable name>".
  std::filesystem::path directory;
  // The bundle whose resources hold the skin catalogue and the default options, and whose
  // "CFBundleExecutable" names the database. Null: the main bundle.
  platform::BundlePtr bundle;
  // The store's options. None: ZRVDatabaseManager::storeOptions(). Their writeRefusal is the
  // manager's own (the refusal after objects of a newer version).
  std::optional<DizEvozidizOptions> options;
  // Makes the cloud sync extension to register as "cloud_kit" (ZRVCloudKitManager::extension).
  // Empty: the default factory (setDefaultCloudKitExtensionFactory), else no extension.
  std::function<DizEvozidizCloudKitPtr()> cloudKitExtension;
  // The events (their uuids) that something kept in the data folder (given) besides the store
  // names: those of the pending reminders. Asked only where the opening needs them: when the data
  // file holds no database and no count of events is kept beside it (any event makes that file
  // damage rather than a new one), and when a sound file is not the one the count kept beside it
  // was taken of (fewer events, or another commit: the opening tells how many of these events it
  // lacks, and whether it is another collection of events; see above). Empty: the default
  // (setDefaultEventsKnownElsewhere), else nothing does.
  std::function<std::set<std::string>(const std::filesystem::path& folder)> eventsKnownElsewhere;
  // Where what is kept beside the data file for the open editor (its draft, the mark of its drop)
  // goes while the data folder is away or cannot be written. Empty: "<the user's state folder>/<the
  // data folder's name>/drafts".
  std::filesystem::path spareDirectory;
};

class ZRVDatabaseManager : public platform::Object {
  ZORVEL_CLASS(ZRVDatabaseManager, platform::Object)

 public:
  using Ptr = std::shared_ptr<ZRVDatabaseManager>;
  template <class T>
  using List = std::vector<std::shared_ptr<T>>;

  // A new review state waits for this many significant events; an answer with status 0 sets the
  // count back to the second number.
  static constexpr std::int64_t kNewReviewSignificantEvents = 10;
  static constexpr std::int64_t kDeclinedReviewSignificantEvents = 5;

  // ---- Making the manager (database manager core, ZRVDatabaseManager.cpp) ----
  // The application's manager with the default setup, made on the first call (once per process,
  // thread-safe) and never released. Raises "ZRVDatabaseManagerException" when it cannot be made
  // (the reason names the folder or file and the system's answer); a later call tries again.
  static const Ptr& sharedInstance();
  // A manager with its own database: opened, its extensions registered, its connections made and
  // the main connection in a long-lived read transaction. Null, with `error` filled, when the data
  // folder cannot be created or the store cannot open the file.
  [[nodiscard]] static Ptr create(ZRVDatabaseManagerSetup setup = {}, platform::ErrorPtr* error = nullptr);
  ~ZRVDatabaseManager() override;

  // The store options the application opens with: multi-process support on, every other option the
  // store's default.
  static DizEvozidizOptions storeOptions();
  // The bundle's "CFBundleExecutable" when it is a plain file name, else the running program's name.
  static std::string executableName(const platform::Bundle& bundle);
  // Where the database file goes; creates its folder (with the missing parents) first. None, with
  // `error` filled (domain ZRVDatabaseManagerErrorDomain, code ZRVDatabaseManagerErrorDataFolder),
  // when the folder cannot be created.
  [[nodiscard]] std::optional<std::filesystem::path> databasePath(platform::ErrorPtr* error = nullptr) const;

  // Whether another program holds a lock on the data file of a manager made with `setup` that
  // would keep create() (or the first write after it) waiting now: the store's wait for a lock
  // never gives up, so the launch asks first, and asks again while it waits visibly
  // (DizEvozidiz::isFileLockedElsewhere). Answers at once; makes no folder and no file. Any thread.
  static bool isDataFileLockedElsewhere(const ZRVDatabaseManagerSetup& setup = {});
  // Where a manager made with `setup` keeps its data file; makes no folder and no file. Any thread.
  static std::filesystem::path dataFilePath(const ZRVDatabaseManagerSetup& setup = {});

  // The closures the store is opened with (any thread).
  static DizEvozidizSerializer databaseSerializer();
  static DizEvozidizDeserializer databaseDeserializer();
  static DizEvozidizPreSanitizer databasePreSanitizer();
  static DizEvozidizPostSanitizer databasePostSanitizer();

  const DizEvozidiz::Ptr& database() const { return database_; }
  const DizEvozidizConnection::Ptr& mainDatabaseConnection() const { return mainDatabaseConnection_; }
  const DizEvozidizConnection::Ptr& backgroundDatabaseConnection() const { return backgroundDatabaseConnection_; }
  // The registered cloud sync extension (suspended three times at registration); null without one.
  const DizEvozidizCloudKitPtr& cloudKitExtension() const { return cloudKitExtension_; }
  // The factory of managers whose setup names none (the shared instance's); set it before the
  // first sharedInstance() call. Any thread.
  static void setDefaultCloudKitExtensionFactory(std::function<DizEvozidizCloudKitPtr()> factory);
  // The eventsKnownElsewhere of managers whose setup names none (the shared instance's); set it
  // before the first sharedInstance() call. Any thread.
  static void setDefaultEventsKnownElsewhere(
      std::function<std::set<std::string>(const std::filesystem::path& folder)> known);
  const platform::BundlePtr& bundle() const { return bundle_; }
  // Where the damaged database file is kept when this manager's opening set it aside
  // ("<file>.<n>.corrupt" beside it: the copy made when a run first met the damage, else the file
  // as it was found), or an earlier opening did and the user has not read its notice yet (see
  // above); none when the file was sound (or new).
  const std::optional<std::filesystem::path>& damagedFileCopy() const { return damagedFileCopy_; }
  // Beside that copy made when a run first met the damage, where this opening moved the file as that
  // run left it (the events came from it), when the run changed it afterwards; none otherwise.
  const std::optional<std::filesystem::path>& damagedFileLastRun() const { return damagedFileLastRun_; }
  // How many events the store carried from that damaged file into the new one (those that read
  // back as events).
  const std::optional<std::uint64_t>& recoveredEventCount() const { return recoveredEventCount_; }
  // How many events that damaged file held, carried or not: the larger of what the file itself
  // still tells (its index) and the count kept beside it before the damage; none when neither is
  // known.
  const std::optional<std::uint64_t>& eventCountBeforeDamage() const { return eventCountBeforeDamage_; }
  // When this opening found a data file SQLite reads whole holding fewer events than were counted
  // beside it, with no commit since that count, or lacking every event of the pending reminders
  // (another collection of events; see above): how many it holds and how many were counted, and how
  // many events the pending reminders name and how many of those it lacks (0 and 0 where the
  // opening did not ask, or none are pending); none otherwise.
  struct EventsMissing {
    std::uint64_t held = 0;
    std::uint64_t counted = 0;
    std::uint64_t reminded = 0;
    std::uint64_t remindedLacking = 0;
    // Of the events the last run listed, those kept with the count (a sample), and how many of
    // them the file lacks (0 and 0 where none were kept).
    std::uint64_t listed = 0;
    std::uint64_t listedLacking = 0;
    // Another collection of events rather than an older copy: it holds events, and none of those
    // the pending reminders name, or none (or few) of those the last run listed, which are none (or
    // few) of its own (as far as those kept of them tell).
    bool isAnotherCollection() const {
      const std::uint64_t shared = listed - std::min(listed, listedLacking);
      return held > 0 && ((reminded > 0 && remindedLacking == reminded) ||
                          (listed > 0 && sharesFewOf(listed, shared) && sharesFewOf(held * listed, shared * counted)));
    }
  };
  const std::optional<EventsMissing>& eventsMissingFromFile() const { return eventsMissingFromFile_; }
  // Whether this opening set a damaged file aside, or found events missing from the file, and the
  // application has not yet told the user (see above). Any thread.
  bool isDamageUntold() const { return damageUntold_.load(std::memory_order_acquire); }
  // The application has told the user what came over from the damaged file (its notice was read):
  // the count kept beside the file becomes the new file's. Main thread.
  void damageTold();
  // Counts the events of the data file and keeps the number beside it (see above). Failures are
  // logged: the number only serves to tell how many events a later damage lost. Any thread.
  void recordEventCount();
  // The end of a run (the application quits; the manager is not released): counts the events once
  // more, ends the main connection's long-lived read transaction and has the store put every commit
  // of the WAL into the data file and empty the WAL, waiting for other readers and writers at most
  // kEndOfRunWait (logged when it gives up), so that the file holds everything alone and no frame
  // is left beside it for an older copy of the file, put back, to be read through. A commit after
  // it begins a WAL anew (and the main connection its long-lived read transaction). Main thread.
  void endOfRun();
  static constexpr double kEndOfRunWait = 1.0;
  // Where the store set aside the data file and a WAL beside it that was written over another copy
  // of the file (see above): the copy of the file, its journal beside it; none when it did not.
  const std::optional<std::filesystem::path>& unmatchedJournalCopy() const { return unmatchedJournalCopy_; }
  // What came over from that WAL: the user's events carried into the file, the events it holds in
  // another version than the file, not saved later (the file keeps its own), where the WAL is kept
  // (none where it went, the file holding all of it), and the events it holds in a version saved
  // later than the file's (an edit saved after the copy was made), written over the file's; and the
  // events the file held that Zorvel had deleted since, deleted again (but those it holds in a
  // version saved after that, which stay).
  struct JournalCarry {
    std::uint64_t carriedEvents = 0;
    std::uint64_t otherVersions = 0;
    std::optional<std::filesystem::path> keptJournal;
    std::uint64_t keptEdits = 0;
    std::uint64_t deletedAgain = 0;
    std::uint64_t deletedChangedLater = 0;
  };
  const std::optional<JournalCarry>& unmatchedJournalCarry() const { return unmatchedJournalCarry_; }
  // Where that number is kept for a data file.
  static std::filesystem::path eventCountPath(const std::filesystem::path& databaseFile);
  // Where the events deleted from a data file are noted (see above), and how many are kept there.
  static std::filesystem::path deletedEventsPath(const std::filesystem::path& databaseFile);
  static constexpr std::size_t kDeletedEventsKept = 5000;
  // Whether a read met an object a newer version of Zorvel wrote: every write is refused. Any thread.
  bool hasMetObjectsOfANewerVersion() const;
  // What keeps this process from writing its data now, for the user to mend: nothing when the data
  // file, its WAL and its shared-memory file can be written where they are, and made where they are
  // missing; else the data folder when it cannot be written, or else the first of those files that
  // cannot. Read-only permissions and a read-only file system alike; asked anew each time. Any
  // thread.
  struct UnwritableData {
    std::filesystem::path path;
    bool isFolder = false;
  };
  std::optional<UnwritableData> unwritableData() const;
  // The application has told the user that the data cannot be written (its notice at the start):
  // later refusals for it are not posted where their caller says them (see "An event the store did
  // not take"). Main thread.
  void unwritableDataTold() { unwritableDataTold_ = true; }
  // Why a store error happened, in the user's words, for a data file in `folder` ("the disk is
  // full", "the data file is damaged"...). Any thread.
  static std::string reasonForUser(const platform::ErrorPtr& storeError, const std::filesystem::path& folder);

  // A replacement of the data file while Zorvel ran (see above): where what Zorvel held was kept,
  // and the user's events in it and in the file put in its place (none: not counted).
  struct FileReplacement {
    std::filesystem::path keptCopy;  // empty where nothing was kept (a copy written over the file)
    std::optional<std::uint64_t> keptEvents;
    std::optional<std::uint64_t> fileEvents;
    bool writtenOver = false;  // the copy was written over the data file in place
    // Of a copy written over the file: the events only Zorvel's journal held that were carried
    // into it, those Zorvel listed that are in neither (nor written back), and those the journal
    // kept (keptCopy) holds in another version than the copy.
    std::optional<std::uint64_t> carriedEvents = std::nullopt;
    std::optional<std::uint64_t> lostEvents = std::nullopt;
    std::optional<std::uint64_t> journalEvents = std::nullopt;
    // How many events Zorvel listed until then, and how many of them the copy holds of its own
    // (none: not known).
    std::optional<std::uint64_t> listedEvents = std::nullopt;
    std::optional<std::uint64_t> sharedEvents = std::nullopt;
    // The events Zorvel listed until then that the copy put in place lacks (by uuid): those only
    // the copy kept holds, whose reminders go once the user has read the notice of this
    // replacement (none: not known, as of a replacement an earlier version recorded).
    std::optional<std::set<std::string>> eventsOnlyKept = std::nullopt;
    // Of a copy written over the file: the events Zorvel listed that it lacked, written back into it
    // from what Zorvel held of them (none: not known, as of a replacement an earlier version
    // recorded).
    std::optional<std::uint64_t> writtenBackEvents = std::nullopt;
    // Of a copy written over the file: the events it held in an older version than the one Zorvel
    // saved since, Zorvel's written back over it; and those it holds in another version than the one
    // Zorvel listed, not older, kept as the copy holds them (none: not known, as of a replacement an
    // earlier version recorded).
    std::optional<std::uint64_t> keptEditEvents = std::nullopt;
    std::optional<std::uint64_t> copyVersionEvents = std::nullopt;
    // Of a copy written over the file: the events it held that Zorvel deleted since, deleted again
    // (none: not known, as of a replacement an earlier version recorded).
    std::optional<std::uint64_t> deletedAgainEvents = std::nullopt;
    // ... and those it holds in a version saved after Zorvel deleted them, which stay (none: not known).
    std::optional<std::uint64_t> deletedChangedLaterEvents = std::nullopt;
    // The copy holds events, and none (or few) of those Zorvel listed, which are none (or few) of its
    // own: another collection of events (a copy from another computer, say) rather than an older
    // copy of the user's (which holds few of the events listed, maybe, but only those).
    bool holdsOtherEvents() const {
      return fileEvents.value_or(0) > 0 && listedEvents.value_or(0) > 0 && sharedEvents &&
             sharesFewOf(*listedEvents, *sharedEvents) && sharesFewOf(*fileEvents, *sharedEvents);
    }
    // The same where the notice tells the same: its files and counts (it names no event).
    bool operator==(const FileReplacement& other) const {
      return keptCopy == other.keptCopy && keptEvents == other.keptEvents && fileEvents == other.fileEvents &&
             writtenOver == other.writtenOver && carriedEvents == other.carriedEvents &&
             lostEvents == other.lostEvents && journalEvents == other.journalEvents &&
             listedEvents == other.listedEvents && sharedEvents == other.sharedEvents &&
             writtenBackEvents == other.writtenBackEvents && keptEditEvents == other.keptEditEvents &&
             copyVersionEvents == other.copyVersionEvents && deletedAgainEvents == other.deletedAgainEvents &&
             deletedChangedLaterEvents == other.deletedChangedLaterEvents;
    }
  };
  // Whether `shared` of `listed` events are few: a tenth of them at most.
  static bool sharesFewOf(std::uint64_t listed, std::uint64_t shared) { return shared * 10 <= listed; }
  // Every replacement the user has not yet been told of, oldest first: this run's (each one is
  // added before it is posted) and those an earlier run left untold. Main thread.
  const std::vector<FileReplacement>& untoldFileReplacements() const { return untoldReplacements_; }
  // Whether the manager knows every event it lists, each as the main connection last read it: what
  // it writes back into a copy written over the file that lacks them. Learnt after the start, and
  // after each file put in place, in the background a few at a time, so that neither the opening nor
  // a write waits for it; until then, what is not known yet cannot be written back. Those reads meet
  // no damage and no object of a newer version for the manager (a row that does not read, or reads
  // as nothing, is not known): what the start does not read is left to the reads that meet it in
  // use. Main thread.
  bool knowsListedEvents() const { return listedObjectsKnown_; }
  // The user has read the notice that named these kept copies: they are no longer told, and the
  // events only those copies hold are no longer kept with any replacement still untold (a notice
  // read stops their reminders, whichever other notice names them too). Main thread.
  void fileReplacementsTold(const std::vector<std::filesystem::path>& keptCopies);
  // The events only the copies kept at these replacements hold, by uuid (none: not known of one of
  // them).
  static std::optional<std::set<std::string>> eventsOnlyKeptBy(const std::vector<FileReplacement>& replacements);
  // Where the untold replacements are kept for a data file.
  static std::filesystem::path untoldReplacementsPath(const std::filesystem::path& databaseFile);
  // Where the moment of the last edit dropped is kept for a data file (see "The editor's draft").
  static std::filesystem::path discardedDraftsPath(const std::filesystem::path& databaseFile);
  // Where the keys of the new events saved into rows of their own, their first rows left behind on
  // a damaged page, are kept for a data file (one a line; see "Damage met at run time").
  static std::filesystem::path endedEditsPath(const std::filesystem::path& databaseFile);

  // The store's modified notification: posts the Will-update notification, moves the main
  // connection to the newest commit and posts the Did-update notification. Main thread.
  void dizEvozidizModified(const platform::NotificationPtr& notification);

  // ---- Views and index (ZRVDatabaseManagerViews.cpp) ----
  // New, unregistered extensions, as registerViews() registers them.
  static std::shared_ptr<DizEvozidizView> eventsView();
  static std::shared_ptr<DizEvozidizView> collectionsView();
  static std::shared_ptr<DizEvozidizFilteredView> collectionsAvailableView();
  static std::shared_ptr<DizEvozidizView> skinsView();
  static std::shared_ptr<DizEvozidizView> optionsView();
  static std::shared_ptr<DizEvozidizSecondaryIndex> eventsIndex();
  // The main list's mappings of "events_view": sections complete, active, archived; the archived
  // section is left out while empty, the other two are always shown. Not yet updated.
  static DizEvozidizViewMappings eventsMappings();

  // ---- Events (ZRVDatabaseManagerEvents.cpp) ----
  // Each change is one read-write transaction on the background connection and answers whether it
  // committed (a failed transaction keeps nothing and is logged).
  //
  // Returns every event being edited to active and removes every event being added, then stores a
  // new event (state adding, today at midnight with the seconds kept) wearing a random skin, or no
  // skin when there is none (its skinId stays empty). One commit. False when it did not commit; the
  // new event is then kept unstored (see above) and is the open edit, unless the open edit of
  // another event is in the store: the drop of that edit, refused with the same write, did not
  // happen, so that edit stays the open edit (its editor stays the person's, and says why) and no
  // new event is opened. `refusal`, when given, takes the error of a refusal, as for saveEvent.
  // `uuid`, when given, is the new event's (a new event an earlier run left open, opened again with
  // its draft); its draft stays, the others go.
  [[nodiscard]] bool addEvent(const std::optional<std::string>& uuid = std::nullopt,
                              platform::ErrorPtr* refusal = nullptr);
  // Stores the event as given under its uuid (the caller made its changes on a copy). Saved out of
  // the editor (in a state not open for editing), it is stamped first with the moment of the save
  // (updatedAt; on a copy where the event given is immutable): which of two versions is the newer.
  // `refusal`, when given, takes the error of a refusal (as the write-failed notification holds it):
  // the caller then tells it where the user is looking (see "Damage met at run time").
  [[nodiscard]] bool saveEvent(const std::shared_ptr<ZRVEvent>& event, platform::ErrorPtr* refusal = nullptr);
  // Removes the event's uuid from "Events" (nothing for a missing event). `refusal` as for saveEvent.
  [[nodiscard]] bool deleteEvent(const ZRVEvent& event, platform::ErrorPtr* refusal = nullptr);
  // Sets the state of the event stored under the given event's uuid (its other stored values stay);
  // stores nothing when no event is stored there. `refusal` as for saveEvent.
  [[nodiscard]] bool setState(std::uint64_t state, const ZRVEvent& event, platform::ErrorPtr* refusal = nullptr);
  // Opens the event stored under the given event's uuid for editing: drops every other event being
  // added or edited and sets its state to editing, in one commit (nothing when it is not stored).
  // False when it did not commit; a copy of the event being edited is then kept unstored (see
  // above) and is the open edit, unless the open edit of another event is in the store: it then
  // stays the open edit, as for addEvent. `refusal` as for saveEvent.
  [[nodiscard]] bool editEvent(const ZRVEvent& event, platform::ErrorPtr* refusal = nullptr);
  // The event the store did not take, being added or edited (see above); null when there is none.
  // Main thread.
  const std::shared_ptr<ZRVEvent>& unstoredEvent() const { return unstoredEvent_; }
  // The open edit (see "The open edit" above): the event the editor was opened on by addEvent or
  // editEvent, stored or not, until its edit ends; null when none is open. Main thread.
  const std::shared_ptr<ZRVEvent>& openEdit() const { return openEdit_; }
  // What the list shows for a row of the events view whose event does not read (a damaged page on
  // the way to it): the open edit when it is the row's event (its editor stays the person's), else
  // the event as this run last saved it once the file had met damage; null for neither. Main thread.
  std::shared_ptr<ZRVEvent> eventShownForUnreadableRow(const std::string& uuid) const;
  // Where the open edit was carried into another file put in place as a new event: the uuid of the
  // event its editor was opened on (whose editor holds what was typed until the new one takes it).
  std::optional<std::string> openEditCarriedFrom() const;
  // Whether the main connection's snapshot holds an event being added (or being added or edited),
  // counted through the index, or the event the store did not take is one.
  bool isAnyAddingEvent() const;
  bool isAnyEditingAddingEvent() const;
  // The events being added or edited, as the main connection's snapshot holds them, found through
  // the index (reading only those events), and the event the store did not take; never a row left
  // behind by a new event saved into a row of its own.
  List<ZRVEvent> editingAddingEvents() const;
  // Returns edited events to active and removes events being added, and their drafts: in a
  // transaction of its own (none where the store holds no such event or draft), or in the caller's.
  // The first also lets the event the store did not take go. With `keepDrafts` (the start, dropping
  // an edit an earlier run left open) the drafts stay; in the caller's transaction the draft of
  // `keptDraft` stays.
  [[nodiscard]] bool dropAllEditingAddingEvents(bool keepDrafts = false);
  void dropAllEditingAddingEventsWithTransaction(DizEvozidizReadWriteTransaction& transaction,
                                                 const std::optional<std::string>& keptDraft = std::nullopt);

  // ---- The editor's draft (ZRVDatabaseManagerEvents.cpp; see "The editor's draft" above) ----
  // Keeps `draft` as the one draft, in one commit, where its event (by uuid) is being added or
  // edited now (stored so, or the event the store did not take); otherwise it keeps nothing and
  // answers true (the edit has ended: nothing is left to keep). False when it did not commit.
  [[nodiscard]] bool keepDraft(const std::shared_ptr<ZRVEventDraft>& draft);
  // The draft kept, as the main connection's snapshot holds it (null when there is none), and the
  // draft of the event (by uuid).
  std::shared_ptr<ZRVEventDraft> draft() const;
  std::shared_ptr<ZRVEventDraft> draftForEvent(const ZRVEvent& event) const;
  // Whether the store holds an event under `uuid`, as the main connection's snapshot holds it.
  bool holdsEvent(const std::string& uuid) const;
  // Counts the events by state (complete 3; active 2 and 1; archived 4; events being added are in
  // no count) in a read transaction on the background connection, and calls the block with the
  // counts later, on the main queue. Through the index; once the file has met damage, by reading
  // the events of "events_view", so that only events the list can show are counted.
  void eventsSummaryWithBlock(std::function<void(const std::shared_ptr<ZRVEventsSummary>&)> block);

  // ---- Skins, collections and options (ZRVDatabaseManagerSkins.cpp) ----
  // Merges the skin catalogue into the store, one read-write transaction per catalogue collection:
  // new collections and skins are stored, a collection's changed name is updated, nothing is
  // removed, and an unchanged catalogue writes (and commits) nothing. False when the catalogue
  // cannot be read or a transaction failed; elements that cannot be read are logged and skipped.
  [[nodiscard]] bool syncSkins();
  // Stores the default triggers in one read-write transaction when "Options" is empty. False when
  // they were needed but could not be read, or the transaction failed.
  [[nodiscard]] bool syncOptions();
  // Every collection, ordered by name.
  List<ZRVCollection> availableCollections() const;
  // The collection's skins, oldest first.
  List<ZRVSkin> skinsForCollection(const ZRVCollection& collection) const;
  std::shared_ptr<ZRVSkin> skinForEvent(const ZRVEvent& event) const;
  std::shared_ptr<ZRVCollection> collectionForSkin(const ZRVSkin& skin) const;
  // A skin drawn uniformly from the skins of every collection; null when there is none.
  std::shared_ptr<ZRVSkin> randomSkin() const;
  // Every trigger, newest first; only the active ones.
  List<ZRVOptionTrigger> allTriggers() const;
  List<ZRVOptionTrigger> availableTriggers() const;
  // Whole days since the earliest collection was stored (the first launch); 0 without collections.
  std::int64_t daysSinceFirstLaunch() const;
  // A mutable copy of the platform's review state; a new one (10 significant events to go) is
  // stored first when there is none (null, logged, when that write did not commit).
  std::shared_ptr<ZRVOptionReview> currentReviewStateForPlatform(std::uint64_t platformNumber);
  std::shared_ptr<ZRVOptionReview> getCurrentReviewState() { return currentReviewStateForPlatform(0); }
  // Records an answer on `review` (status, request date now, one more request; status 0 sets the
  // remaining significant events to 5) and stores a copy of it.
  [[nodiscard]] bool updateReview(ZRVOptionReview& review, std::uint64_t status);
  // Counts one significant event down on `review` and stores a copy; nothing at 0 or below.
  [[nodiscard]] bool decreaseSignificantEventsRemainForReview(ZRVOptionReview& review);
  // Removes every review state in one read-write transaction.
  [[nodiscard]] bool removeAllReviews();

 private:
  // Only the set-up: create() opens the database and makes the connections every operation uses,
  // so a manager is made only through create() or sharedInstance().
  explicit ZRVDatabaseManager(ZRVDatabaseManagerSetup setup);

  [[nodiscard]] bool setupDatabase(platform::ErrorPtr* error);
  void registerViews();
  void registerCloudKitExtension();
  // Writes each event of `keys` again with every cloud field changed, so that cloud sync queues
  // it whole for upload (an edit kept as a journal set aside held it, which cloud sync takes for
  // the event unchanged). Logged.
  void queueWholeForUpload(const std::vector<std::string>& keys);
  // Runs a read-write transaction on the background connection; false (logged with `operation`)
  // when it did not commit. `userAction` names a write the user asked for, in the user's words
  // ("adding an event"): its refusal is posted too (ZRVDatabaseManagerWriteFailedNotification).
  // `refusal`, when given, takes the error told to the user (see saveEvent): the caller says it
  // itself, and one whose reason the user was told before is then not posted. `event` is the uuid
  // of the event the write is for ("" for none), which its refusal and its going through name.
  // `storeError`, when given, takes the store's error of a write that did not commit.
  [[nodiscard]] bool write(std::string_view operation, std::string_view userAction,
                           const std::function<void(DizEvozidizReadWriteTransaction&)>& block,
                           platform::ErrorPtr* refusal = nullptr, std::string_view event = {},
                           platform::ErrorPtr* storeError = nullptr);
  [[nodiscard]] bool write(std::string_view operation,
                           const std::function<void(DizEvozidizReadWriteTransaction&)>& block) {
    return write(operation, {}, block);
  }
  // Posts the refusal of a write the user asked for (on the main thread), unless its caller tells
  // it (`toldByCaller`) and its reason was told before (isRefusalToldBefore); the error.
  platform::ErrorPtr postWriteFailure(std::string_view userAction, const platform::ErrorPtr& storeError,
                                      bool toldByCaller, std::string_view event);
  // Posts that a write went through (ZRVDatabaseManagerWriteWentThroughNotification); main thread.
  void postWriteWentThrough(std::string_view userAction, std::string_view event, bool folderBack);
  // Whether the user has been told why the store refuses a write with this error: the damage (the
  // damaged-file notification was posted), or data that cannot be written (the start's notice).
  // Main thread.
  bool isRefusalToldBefore(const platform::ErrorPtr& storeError) const;
  // Keeps `event` as the event the store did not take (null: none), and posts the change.
  void setUnstoredEvent(std::shared_ptr<ZRVEvent> event);
  // The open edit where the store holds it and another edit (of `other`) would drop it with its
  // write; null for none (none open, the one the store did not take, or `other`'s own).
  std::shared_ptr<ZRVEvent> storedOpenEditOtherThan(const std::optional<std::string>& other) const;
  // Whether the store still holds the edit open after a write that was to drop it was refused.
  bool isStillOpenAfterRefusal(const ZRVEvent& edit) const;
  // Whether `event` is the event the store did not take (by uuid), being added (or edited).
  bool isUnstoredEvent(const ZRVEvent& event, std::uint64_t state) const;
  // Removes the draft kept under `key`, where there is one, in a commit of its own (and from the
  // draft file).
  void removeDraftOf(const std::string& key);
  // The draft kept beside the data file when the store refused it (see "The editor's draft").
  static std::filesystem::path draftFilePath(const std::filesystem::path& databaseFile);
  // Where a file kept beside the data file (`besideFile`: the draft file, the drop's mark) is kept
  // while the data folder is away or cannot be written: in the setup's spare folder, named by the
  // whole path of the file it stands for.
  std::filesystem::path spareDraftFilePath(const std::filesystem::path& besideFile) const;
  // Removes `spare` where it is (logged when it could not be).
  static void removeSpareFile(const std::filesystem::path& spare);
  // Writes `bytes` to `beside` (a file kept beside the data file), or where that cannot be written
  // to its spare place (spareDraftFilePath); the spare goes once the file beside is written. The path
  // written; none (logged, naming `what`) where neither could be.
  std::optional<std::filesystem::path> writeBesideOrSpare(const std::filesystem::path& beside,
                                                          const platform::Bytes& bytes, std::string_view what) const;
  // Keeps `draft` in that file, or where the data folder is away in its spare place; false (logged)
  // when it could be written in neither.
  bool keepDraftInFile(const std::shared_ptr<ZRVEventDraft>& draft);
  // Removes that file, unless the draft it holds is `kept`'s (by uuid); the second only where it is
  // `key`'s.
  void removeDraftFile(const std::optional<std::string>& kept = std::nullopt);
  void removeDraftFileOf(const std::string& key);
  // Reads the draft file an earlier run left, where there is one, and the moment of the last drop
  // (setupDatabase).
  void loadDraftFile();
  // Keeps now as the moment of the last drop (logged when it could not).
  void markDraftsDiscarded();
  // Whether the draft was kept before the last drop (or carries no moment while one was made).
  bool isDiscarded(const ZRVEventDraft& draft) const;
  // The newer of two drafts (either may be null), leaving out those dropped.
  std::shared_ptr<ZRVEventDraft> newerDraft(std::shared_ptr<ZRVEventDraft> first,
                                            std::shared_ptr<ZRVEventDraft> second) const;
  // The edit of `key` has ended: the open edit and the event the store did not take let it go, and
  // the drop is marked where it was open (`wasOpen`: taken before the write that ended it).
  void endOpenEdit(const std::string& key, bool wasOpen = false);
  // Lets go of the open edit of `key` before the write that ends it, so that the list's update for
  // that commit keeps no editor for it; the edit, to give back where the write is refused (null when
  // it is not the open edit).
  std::shared_ptr<ZRVEvent> takeOpenEdit(const std::string& key);
  // Shows the open edit as the event the store did not take where the main connection no longer
  // holds it being added or edited; true when that changed (its notification is then the caller's
  // to post, after the list has moved with the connection). Main thread.
  bool keepOpenEditShown();
  // Whether the events view lists the event while its row does not read (a damaged page holds it),
  // as the main connection's snapshot has it.
  bool isListedButUnreadable(const std::string& uuid) const;
  // The new event of `key` was saved into a row of its own: its edit has ended though its row stays
  // (kept beside the data file; logged when it could not be).
  void keepEndedEdit(const std::string& key);
  // Reads the keys an earlier run kept so, removes the rows of events being added the file holds
  // under them (a salvage carried them), and keeps on only the keys of rows that are there still
  // (setupDatabase, before the main connection is made).
  void dropEndedEdits();
  // Writes endedEdits_ beside the data file (removes the file where there are none).
  void writeEndedEdits();
  // Whether an event in one of the states, as the index lists them, reads or is the open edit.
  bool anyEditShown(std::initializer_list<std::uint64_t> states) const;
  // Carries the edit open in the file replaced into the file now at the path (see above). Main thread.
  void carryOpenEditOver();
  // Posts the damaged-file notification, once (main thread).
  void announceDamage(const std::string& userAction);
  // The store went on with another file put at the data file's path (its notification): posts
  // ZRVDatabaseManagerFileReplacedNotification. Main thread.
  void fileReplaced(const platform::NotificationPtr& notification);
  // The events the events view lists and the commit they were counted at; none when the view is
  // not there or the read met damaged pages. On the background connection.
  struct EventCount {
    std::uint64_t events = 0;
    std::optional<std::uint64_t> snapshot;  // none: not known (an earlier form of the file)
    bool untold = false;                    // the count of a damaged file set aside, not yet told
    bool missing = false;                   // the count of a file that holds fewer events, not yet told
    bool other = false;                     // with `missing`: the file holds another collection of events
    // Some of the events listed then (the first kListedSampleSize uuids in order), for the next
    // opening's comparison: a file that holds none or few of them holds other events.
    std::vector<std::string> listed = {};
  };
  static constexpr std::size_t kListedSampleSize = 32;
  std::optional<EventCount> countEvents() const;
  // The same on the main connection, at the commit it was moved to. Main thread.
  std::optional<EventCount> countEventsOnMainConnection() const;
  // Keeps `counted` beside the data file with the events not yet told (see above); with
  // `whenChanged`, only when its events or what is untold differ from the count last kept.
  void keepCounted(const EventCount& counted, bool whenChanged);
  // Gives the files kept beside the data file that an earlier version named otherwise
  // ("<database file>.replaced", "<database file>.draft") this version's names, before anything reads
  // them (setupDatabase): what they hold is still told and put back.
  static void adoptEarlierFiles(const std::filesystem::path& databaseFile);
  // The setup's eventsKnownElsewhere, else the default.
  static std::function<std::set<std::string>(const std::filesystem::path& folder)> eventsKnownElsewhereOf(
      const ZRVDatabaseManagerSetup& setup);
  // What the notice of a damaged file set aside by this opening says (the copies, the counts), kept
  // beside the data file ("<database file>.untold") until the user has read it (damageTold), and
  // restored by every later opening that finds it (unless the count tells events missing from the
  // file): that notice is shown again, and the sound file in use is not taken for damaged. False
  // when there is none, or a copy it names is gone (the record is then dropped).
  static std::filesystem::path untoldNoticePath(const std::filesystem::path& databaseFile);
  void keepUntoldNotice();
  bool restoreUntoldNotice();
  // The count kept beside the data file at `databaseFile`; none when there is none or it cannot be
  // read.
  static std::optional<EventCount> keptEventCount(const std::filesystem::path& databaseFile);
  // Keeps `count` beside the data file (logging a failure).
  void keepEventCount(const EventCount& count);
  // The opening's comparison of the events a sound file lists with the count kept beside it: a file
  // that lost events since that count (`openedAt`: the commit it was opened at; none for a file the
  // opening made), or that is not the one counted and lacks every event of the pending reminders,
  // is noted as missing events (eventsMissingFromFile); otherwise a count that differs is kept.
  void checkEventCount(const std::optional<EventCount>& kept, std::optional<std::uint64_t> openedAt);
  // How many events the pending reminders name (eventsKnownElsewhere), and how many of them the
  // file does not hold, on the background connection; none without eventsKnownElsewhere.
  struct RemindedEvents {
    std::uint64_t known = 0;
    std::uint64_t lacking = 0;
  };
  std::optional<RemindedEvents> remindedEventsInFile() const;
  // A property list among the bundle's resources; nil (logged) when it is missing or unreadable.
  platform::Value propertyListResource(std::string_view name) const;

  const ZRVDatabaseManagerSetup setup_;
  const platform::BundlePtr bundle_;
  DizEvozidiz::Ptr database_;
  DizEvozidizConnection::Ptr mainDatabaseConnection_;
  DizEvozidizConnection::Ptr backgroundDatabaseConnection_;
  DizEvozidizCloudKitPtr cloudKitExtension_;
  std::optional<std::filesystem::path> damagedFileCopy_;
  std::optional<std::filesystem::path> damagedFileLastRun_;
  std::optional<std::uint64_t> recoveredEventCount_;
  std::optional<std::uint64_t> eventCountBeforeDamage_;
  std::optional<EventsMissing> eventsMissingFromFile_;
  std::optional<std::filesystem::path> unmatchedJournalCopy_;
  std::optional<JournalCarry> unmatchedJournalCarry_;
  std::vector<FileReplacement> untoldReplacements_;  // main thread (set by the opening)
  // Keeps untoldReplacements_ beside the data file (removes the record when there is none); logged
  // when it could not.
  void keepUntoldReplacements();
  // Reads the untold replacements kept beside the data file, leaving out those whose copy is gone.
  void restoreUntoldReplacements();
  // The count last kept beside the file (keepEventCount), for keepCounted's comparison.
  platform::Mutex keptCountMutex_;
  std::optional<EventCount> lastKeptCount_ ZORVEL_GUARDED_BY(keptCountMutex_);
  // The uuids of the events the main connection lists (every row of "Events"): learnt once the
  // opening is done (learnListedEvents, on the main queue) and followed at each move of the main
  // connection (followListedEvents), so that a file another program puts in place, or writes over
  // (whose own pages are gone then), is compared with what Zorvel listed until then. None until
  // learnt. Main thread. The first of them are kept with the count (listedSample_).
  std::optional<std::set<std::string>> listedEvents_;
  std::vector<std::string> listedSample_ ZORVEL_GUARDED_BY(keptCountMutex_);
  // The events of listedEvents_ as objects, by uuid, as the main connection last read them (one
  // that does not read is missing): learnt after the opening on a connection of their own that
  // notes no damage (learningConnection_, made then; its reads run on its queue), a batch at a time
  // (learnListedObjects, each batch handed to the main thread, where only a key still listed and not
  // learnt since is taken), and at each move of the main connection for the keys its commits
  // changed (followListedEvents). Written back into a copy written over the file that lacks them
  // (writeBackListedEvents). Main thread, as are the three below: that connection, the learning
  // under way (a batch of an earlier one is dropped), and whether it is done.
  std::map<std::string, std::shared_ptr<ZRVEvent>> listedObjects_;
  DizEvozidizConnection::Ptr learningConnection_;
  std::uint64_t listedLearning_ = 0;
  bool listedObjectsKnown_ = false;
  void learnListedEvents();
  void learnListedObjects(std::uint64_t learning, std::vector<std::string> keys);
  // Waits for the batch of learnListedObjects under way, if any, to be read (the run ends, or the
  // manager goes).
  void endListedObjectsRead();
  void followListedEvents(const std::vector<platform::NotificationPtr>& notifications);
  void keepListedSample();
  // Writes into the file in use, in one write, every event of listedEvents_ known as an object that
  // the file lacks (but a new event's blank row: the open edit is carried on its own), and every one
  // it holds in an older version than the one Zorvel saved (by updatedAt, which each save out of the
  // editor stamps); says which it wrote, and of which the file's own version stays where it differs
  // (a refusal is logged: the caller asks the file which it holds).
  struct WrittenBack {
    std::set<std::string> lacked;               // written back: the file lacked them
    std::set<std::string> keptEdits;            // written back over the file's older version
    std::set<std::string> fileVersions;         // the file's version stays, not older than Zorvel's
    std::set<std::string> deletedAgain;         // deleted since the file's version was saved: deleted again
    std::set<std::string> deletedChangedLater;  // deleted, but the file's version was saved later: it stays
  };
  WrittenBack writeBackListedEvents();
  // The events noted as deleted from the data file, with the moment each went (none where the note
  // cannot be read: logged). Main thread.
  std::map<std::string, platform::Date> deletedEvents() const;
  // Notes the events a commit of this process removed (see above); a failure is logged. Main thread.
  void noteDeletedEvents(const std::vector<std::string>& uuids);
  // Deletes from the file in `transaction` every event of `deleted` it holds whose version there was
  // not saved after it went, but for those in `listed` and a new event's blank row, with its draft;
  // says which, and which stay, saved there after they went.
  struct DeletedAgain {
    std::set<std::string> deleted;
    std::set<std::string> changedLater;
  };
  static DeletedAgain deleteAgain(DizEvozidizReadWriteTransaction& transaction,
                                  const std::map<std::string, platform::Date>& deleted,
                                  const std::set<std::string>& listed);
  // The same at the start, after what the journal of another copy held was carried: how many went,
  // and how many stay.
  std::pair<std::uint64_t, std::uint64_t> deleteAgainAtStart();
  platform::NotificationCenter::ObserverToken modifiedObserver_;
  platform::NotificationCenter::ObserverToken damagedObserver_;
  platform::NotificationCenter::ObserverToken replacedObserver_;
  bool damageAnnounced_ = false;             // main thread
  bool unwritableAtStart_ = false;           // unwritableData() said something when the store opened
  bool unwritableDataTold_ = false;          // main thread
  bool folderMovedTold_ = false;             // main thread: a refusal for the data folder moved was posted
  std::shared_ptr<ZRVEvent> unstoredEvent_;  // main thread
  std::shared_ptr<ZRVEvent> openEdit_;       // main thread (see "The open edit")
  // The events saved by this run once the file had met damage, as saved, by uuid: their rows may
  // not read back on a damaged file (eventShownForUnreadableRow). Main thread.
  std::map<std::string, std::shared_ptr<ZRVEvent>> savedOverDamage_;
  // The events deleteEvent noted whose commit followListedEvents has not followed yet. Main thread.
  std::set<std::string> deletionsNoted_;
  // The moment of the last edit dropped (see "The editor's draft"); none before any. Main thread.
  std::optional<platform::Date> discardedAt_;
  // The keys of new events whose edit ended though their first row stays (saved into a row of their
  // own over damage): never an edit (editingAddingEvents). Main thread (set by the opening).
  std::set<std::string> endedEdits_;
  // The draft held by the draft file, where there is one (main thread; set by the opening).
  std::shared_ptr<ZRVEventDraft> fileDraft_;
  // An edited event carried into another file put in place as a new event: its uuid there.
  std::optional<std::pair<std::string, std::string>> carriedEdit_;  // main thread
  std::atomic<bool> damageUntold_{false};                           // set by the opening; any thread
  // The events the count kept beside the file holds that the file no longer lists and that the user
  // has not been told of: set by the opening, cleared by damageTold(); any thread.
  std::atomic<std::uint64_t> eventsUntold_{0};
  // Set by the deserializer (on any connection's queue) once it meets an object a newer version wrote.
  const std::shared_ptr<std::atomic<bool>> newerObjectMet_ = std::make_shared<std::atomic<bool>>(false);
};
