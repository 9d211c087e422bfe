-- Zorvel's cloud record database on PostgreSQL: each user's private zones of records, change
-- tokens, and zone subscriptions that push through LISTEN/NOTIFY.
--
-- Load it as the database's owner (a superuser) into an empty database, or again over itself:
--   psql -v ON_ERROR_STOP=1 -f schema.sql
-- Every application user is a login role that is a member of "zorvel_cloud_user": add_user makes
-- one, psql's \password gives it a password (sending the server only a hash of it: no function here
-- takes a password, so none is in a statement the server logs when it fails), remove_user takes it
-- away with all it stored. The user management belongs to the superusers that run it: no code that
-- the tables' owner could change runs with a superuser's rights (see "The user management" below).
-- Loading it again, over itself or an older version, keeps every stored row and gives every user the
-- limits it lacks (below). The rest it puts back as this file says, dropping what anyone (the
-- tables' owner above all) added: the owners of the schema, its tables and functions and the rights
-- on them; the tables' row-level security (on, and not forced on their owner), policies, triggers,
-- rules, constraints, indexes, extended statistics, column defaults and inheritance; the schema's
-- routines; and the casts from or to the schema's types. A column that was added stays, with its
-- values; what was taken from a table (one of its constraints or columns) or renamed there, a load
-- does not make again, but for the foreign keys to zones, which it makes again as this file has
-- them. A routine or cast to drop that something else uses (a view, a default, anywhere in the
-- database; for a cast with a function, what uses the function) stops the load instead, which names
-- what uses it and changes nothing. So does a table of the schema that is no longer where this file
-- has it (moved to another schema, renamed or dropped) where the file was loaded before: the load
-- says where it is now, or that nothing tells where it went, rather than make it anew, empty.
--
-- Trust: application users hold no rights on the tables at all. They call the functions below,
-- which run with the rights of the tables' owner "zorvel_cloud_owner" (a role nobody logs in as),
-- check that the caller is an application user (else ZC010) and touch only the caller's own
-- rows. The caller is the role that logged in (session_user, which only a superuser could
-- change); inside these functions current_user is their owner. So a user can neither read,
-- change nor lock another user's zones, records or subscriptions, whatever SQL it sends: LOCK
-- TABLE, plain SELECT or UPDATE are refused. Row-level security on every table keeps any role
-- that is ever granted rights on them to the rows of the role that logged in. Push channels are
-- random names that only their owner can read; anyone who learns one can still NOTIFY it
-- (PostgreSQL has no right for that), which the client bears by coalescing pushes. A subscription
-- that goes (deleted, or with its zone) tells its channel so with the payload 'removed' as the
-- removal commits, so that clients listening there look for the zone and subscription again. The
-- schema belongs to the superuser that loads this file, so that the tables' owner can make, replace
-- or drop nothing in it.
--
-- Limits: every application user's login role gets lock_timeout, statement_timeout,
-- idle_in_transaction_session_timeout and idle_session_timeout (set on the login role, since
-- PostgreSQL applies role settings of the role that logs in only, not of the roles it is a member
-- of; add_user sets them, and loading this file sets them on every existing user that lacks them,
-- keeping any an administrator set otherwise for one user). A user may change them for its own
-- session, which holds up only its own rows and its own slots.
--
-- Connections: every application user's login role may hold at most 32 sessions at once (its
-- CONNECTION LIMIT, set by the same function), so that one user cannot take the slots the others
-- need; a client opens up to 4 pooled sessions and one push session per machine. Sessions left
-- idle for 15 minutes are closed by the server (the client opens a new one when it needs one; its
-- push session reconnects and asks for the changes it may have missed). The service's own roles
-- are superusers (the administrator that runs add_user and loads this file), for whom the server
-- keeps superuser_reserved_connections slots (10 in cluster.sh) that no user can take: a server
-- should set it, and max_connections high enough for its users' limits.
--
-- What users can see of each other: this database's statistics views and functions (row counts,
-- table sizes, other sessions and their locks), the size functions, the role listings (pg_roles,
-- pg_user, pg_group) and the row estimates of pg_class (reltuples, relpages, relallvisible) are
-- revoked from PUBLIC. What stays visible to every role, because PostgreSQL cannot take it away
-- or its own work needs it: a role's name from its number (the regrole cast, pg_get_userbyid) and
-- whether a named role exists (pg_has_role), so account names can still be guessed, or
-- enumerated by number; pg_auth_members (role numbers only, which the service's own membership
-- check reads); pg_authid stays closed as PostgreSQL ships it; the names and definitions of the
-- schema's tables and functions; and, in the cluster's other databases, their catalogs as they
-- are. The last is closed by the cluster's pg_hba.conf, which should let the members of
-- zorvel_cloud_user ("+zorvel_cloud_user") into this database only (cluster.sh does so for its
-- throwaway clusters).
--
-- Change tracking: every zone row carries its own change counter. A writer takes the zone row's
-- lock before it numbers its changes and keeps it until it commits, so change numbers of a zone
-- become visible in order: a reader that has seen number n can never later meet a change
-- numbered below n (a global sequence cannot promise that: a lower number may commit after a
-- higher one has been read). A change token names the zone's incarnation and a change number.
-- Deletions leave markers (with the record type) so that readers learn of them; purging old
-- markers raises the zone's purge horizon, and tokens older than it expire.
--
-- Errors that concern one item come back as result rows with a code (the client's error codes:
-- 11 unknown item, 12 invalid arguments, 14 server record changed, 26 zone not found, 27 limit
-- exceeded); errors of a whole request are raised with SQLSTATE "ZC" followed by the code.

BEGIN;
-- Names this file does not qualify are looked up in the catalog only: a function or operator that
-- another role made in a schema of the loading superuser's search_path (as "public" lets every role
-- make on a cluster upgraded from before PostgreSQL 15) would otherwise run with the superuser's
-- rights wherever it fits the arguments better.
SET LOCAL search_path = pg_catalog, pg_temp;

DO $$
BEGIN
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'zorvel_cloud_user') THEN
    CREATE ROLE zorvel_cloud_user NOLOGIN;
  END IF;
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'zorvel_cloud_owner') THEN
    CREATE ROLE zorvel_cloud_owner NOLOGIN;
  END IF;
END
$$;

-- The schema and its tables. The tables that are there are taken whole first, before anything else
-- of this file: the load changes them all (owners, indexes, triggers, policies), and takes them in
-- the order a save takes them, zones before records; were it to take the records first, a save
-- holding its zone and waiting for the records and the load waiting for the zones would end the
-- load in a deadlock. Saves under way finish first; those that come meanwhile wait for the load. So
-- does the superusers' user management, which takes the tables before anything else too (see
-- owner_call_begin).
--
-- A table of the three is made only in a new database, one that holds neither the others nor any
-- routine of the schema. Missing elsewhere, it went somewhere (moved to another schema, renamed or
-- dropped), and one made anew would stand empty in its place while the events it held are there.
-- The load stops then, changing nothing, and says where the table is now, as the record of the last
-- load shows it (zorvel_cloud.service_tables(), which follows a table that moves or is renamed), or
-- that nothing tells where it went.
DO $$
DECLARE
  v_name text;
  v_table regclass;
  v_schema name;
  v_relation name;
  v_missing text[] := '{}';
  v_loaded boolean := EXISTS (SELECT FROM pg_proc p WHERE p.pronamespace = to_regnamespace('zorvel_cloud'));
  v_recorded boolean;
  v_where text[] := '{}';
  v_back text[] := '{}';
  v_lost boolean := false;
BEGIN
  FOREACH v_name IN ARRAY ARRAY['zones', 'records', 'subscriptions'] LOOP
    IF to_regclass(format('zorvel_cloud.%I', v_name)) IS NULL THEN
      v_missing := v_missing || v_name;
    ELSE
      EXECUTE format('LOCK TABLE zorvel_cloud.%I IN ACCESS EXCLUSIVE MODE', v_name);
    END IF;
  END LOOP;
  -- (Only a superuser's record counts: in the schema that an earlier version gave the tables'
  -- owner, that role could have made a function of the name, which runs nowhere here.)
  v_recorded := EXISTS (SELECT FROM pg_proc p JOIN pg_authid a ON a.oid = p.proowner
                         WHERE p.oid = to_regprocedure('zorvel_cloud.service_tables()') AND a.rolsuper);
  IF cardinality(v_missing) > 0 AND (cardinality(v_missing) < 3 OR v_loaded) THEN
    FOREACH v_name IN ARRAY v_missing LOOP
      v_table := NULL;
      IF v_recorded THEN
        SELECT t.o_table INTO v_table FROM zorvel_cloud.service_tables() t WHERE t.o_name = v_name;
      END IF;
      IF v_table IS NULL THEN
        v_lost := true;
        v_where := v_where || format('Nothing here tells where zorvel_cloud.%I went (dropped, moved to another schema '
                                     'or renamed).', v_name);
      ELSE
        SELECT n.nspname, c.relname INTO v_schema, v_relation
          FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.oid = v_table;
        v_where := v_where || format('zorvel_cloud.%I is now %I.%I.', v_name, v_schema, v_relation);
        IF v_schema <> 'zorvel_cloud' THEN
          v_back := v_back || format('ALTER TABLE %I.%I SET SCHEMA zorvel_cloud', v_schema, v_relation);
        END IF;
        IF v_relation <> v_name THEN
          v_back := v_back || format('ALTER TABLE zorvel_cloud.%I RENAME TO %I', v_relation, v_name);
        END IF;
      END IF;
    END LOOP;
    RAISE EXCEPTION 'The schema was not loaded: %, and a load would make % anew, empty',
                    CASE cardinality(v_missing)
                      WHEN 1 THEN format('the table zorvel_cloud.%I is missing', v_missing[1])
                      ELSE format('the tables %s are missing',
                                  (SELECT string_agg(format('zorvel_cloud.%I', m), ', ') FROM unnest(v_missing) m))
                    END,
                    CASE cardinality(v_missing) WHEN 1 THEN 'it' ELSE 'them' END
      USING DETAIL = array_to_string(v_where, chr(10)),
            HINT = concat_ws(' ',
                             CASE WHEN cardinality(v_back) > 0
                                  THEN format('Put back what was moved or renamed, as postgres: %s.',
                                              array_to_string(v_back, '; ')) END,
                             CASE WHEN v_lost THEN 'Put back what went as it was (from where it was moved or renamed '
                                                   'to, or from a backup of the database).' END,
                             'Then load schema.sql again.');
  END IF;

  IF to_regnamespace('zorvel_cloud') IS NULL THEN
    CREATE SCHEMA zorvel_cloud;
  END IF;
  IF to_regclass('zorvel_cloud.zones') IS NULL THEN
    CREATE TABLE zorvel_cloud.zones (
      owner name NOT NULL,
      container text NOT NULL,
      zone_name text NOT NULL,
      incarnation text NOT NULL,
      change_counter bigint NOT NULL,
      purged_through bigint NOT NULL,
      created_at timestamptz NOT NULL,
      PRIMARY KEY (owner, container, zone_name)
    );
  END IF;
  IF to_regclass('zorvel_cloud.records') IS NULL THEN
    CREATE TABLE zorvel_cloud.records (
      owner name NOT NULL,
      container text NOT NULL,
      zone_name text NOT NULL,
      record_name text NOT NULL,
      record_type text NOT NULL,
      fields jsonb NOT NULL,
      change_tag text NOT NULL,
      change_number bigint NOT NULL,
      deleted boolean NOT NULL,
      created_at timestamptz NOT NULL,
      created_by name NOT NULL,
      modified_at timestamptz NOT NULL,
      modified_by name NOT NULL,
      PRIMARY KEY (owner, container, zone_name, record_name),
      FOREIGN KEY (owner, container, zone_name) REFERENCES zorvel_cloud.zones ON DELETE CASCADE
    );
  END IF;
  IF to_regclass('zorvel_cloud.subscriptions') IS NULL THEN
    CREATE TABLE zorvel_cloud.subscriptions (
      owner name NOT NULL,
      container text NOT NULL,
      subscription_id text NOT NULL,
      zone_name text NOT NULL,
      content_available boolean NOT NULL,
      channel text NOT NULL UNIQUE,
      PRIMARY KEY (owner, container, subscription_id),
      FOREIGN KEY (owner, container, zone_name) REFERENCES zorvel_cloud.zones ON DELETE CASCADE
    );
  END IF;
  IF to_regclass('zorvel_cloud.records_by_change') IS NULL THEN
    CREATE INDEX records_by_change ON zorvel_cloud.records (owner, container, zone_name, change_number);
  END IF;
END
$$;

-- The schema belongs to the superuser that loads this file (earlier versions gave it to the tables'
-- owner): nobody else may make, replace or drop anything in it, so the user management that runs
-- here in superusers' sessions names only the superuser's own functions.
ALTER SCHEMA zorvel_cloud OWNER TO CURRENT_USER;
REVOKE ALL ON SCHEMA zorvel_cloud FROM PUBLIC, zorvel_cloud_owner, zorvel_cloud_user;
GRANT USAGE ON SCHEMA zorvel_cloud TO zorvel_cloud_user, zorvel_cloud_owner;
ALTER TABLE zorvel_cloud.zones OWNER TO zorvel_cloud_owner;
ALTER TABLE zorvel_cloud.records OWNER TO zorvel_cloud_owner;
ALTER TABLE zorvel_cloud.subscriptions OWNER TO zorvel_cloud_owner;

-- The record of where the tables are, for the next load (above): a function whose body names them
-- by their number in the catalog, so that it names a table where it is now, also after it moved or
-- was renamed. While it stands, a table is dropped only with what depends on it (CASCADE), which
-- takes the record too.
CREATE OR REPLACE FUNCTION zorvel_cloud.service_tables(OUT o_name text, OUT o_table regclass) RETURNS SETOF record
LANGUAGE sql STABLE
BEGIN ATOMIC
  SELECT 'zones', 'zorvel_cloud.zones'::regclass
  UNION ALL SELECT 'records', 'zorvel_cloud.records'::regclass
  UNION ALL SELECT 'subscriptions', 'zorvel_cloud.subscriptions'::regclass;
END;

-- The tables as this file makes them, whatever their owner (or anyone) added since: a load drops
-- every trigger, rule, policy, extended statistics object, index and identity column the file does
-- not make, and every constraint but the file's primary keys, foreign keys to zones and unique
-- channels; makes the foreign keys to zones again as the file has them where they were changed
-- (made deferrable, whose check would run at a superuser's commit and so stop the user management,
-- or without their cascade, which would stop a zone's removal) or taken away; cuts
-- the tables loose from other tables they inherit from, are partitions of, or that inherit from
-- them (which keep their rows); and leaves the rights on them, on the table and its columns, to
-- their owner alone. None of that holds a stored row. A column someone added keeps its values and
-- how it is filled.
DO $$
DECLARE
  v_zones regclass := 'zorvel_cloud.zones';
  -- The file's foreign key to zones, as the catalog shows it.
  v_zone_key text := 'FOREIGN KEY (owner, container, zone_name) REFERENCES zorvel_cloud.zones(owner, container, '
                     'zone_name) ON DELETE CASCADE';
  v_table regclass;
  v_key name;
  v_sql text;
BEGIN
  FOREACH v_table IN ARRAY ARRAY[v_zones, 'zorvel_cloud.records', 'zorvel_cloud.subscriptions']::regclass[] LOOP
    FOR v_sql IN
      SELECT format('DROP TRIGGER %I ON %s', t.tgname, v_table) FROM pg_trigger t
       WHERE t.tgrelid = v_table AND NOT t.tgisinternal
      UNION ALL
      SELECT format('DROP RULE %I ON %s', r.rulename, v_table) FROM pg_rewrite r WHERE r.ev_class = v_table
      UNION ALL
      SELECT format('DROP POLICY %I ON %s', p.polname, v_table) FROM pg_policy p WHERE p.polrelid = v_table
      UNION ALL
      SELECT format('ALTER TABLE %s DROP CONSTRAINT %I CASCADE', v_table, c.conname) FROM pg_constraint c
       WHERE c.conrelid = v_table
         AND (c.contype IN ('c', 'x')
              OR c.contype = 'u' AND NOT (v_table = 'zorvel_cloud.subscriptions'::regclass AND c.conkey = ARRAY[
                    (SELECT a.attnum FROM pg_attribute a WHERE a.attrelid = v_table AND a.attname = 'channel')])
              OR c.contype = 'f' AND NOT (c.confrelid = v_zones AND v_table <> v_zones
                                          AND pg_get_constraintdef(c.oid) = v_zone_key))
      UNION ALL
      SELECT format('DROP INDEX %s CASCADE', i.indexrelid::regclass) FROM pg_index i
       WHERE i.indrelid = v_table AND i.indexrelid <> 'zorvel_cloud.records_by_change'::regclass
         AND NOT EXISTS (SELECT FROM pg_constraint c WHERE c.conindid = i.indexrelid AND c.conrelid = v_table)
      UNION ALL
      SELECT format('DROP STATISTICS %I.%I', n.nspname, s.stxname)
        FROM pg_statistic_ext s JOIN pg_namespace n ON n.oid = s.stxnamespace
       WHERE s.stxrelid = v_table
      UNION ALL
      -- (The file's integer columns; one that was added keeps how it is filled.)
      SELECT format('ALTER TABLE %s ALTER COLUMN %I DROP IDENTITY', v_table, a.attname) FROM pg_attribute a
       WHERE a.attrelid = v_table AND a.attidentity <> ''
         AND (v_table = v_zones AND a.attname IN ('change_counter', 'purged_through')
              OR v_table = 'zorvel_cloud.records'::regclass AND a.attname = 'change_number')
      UNION ALL
      SELECT CASE WHEN c.relispartition THEN format('ALTER TABLE %s DETACH PARTITION %s', i.inhparent::regclass, v_table)
                  ELSE format('ALTER TABLE %s NO INHERIT %s', v_table, i.inhparent::regclass) END
        FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid
       WHERE i.inhrelid = v_table
      UNION ALL
      SELECT format('ALTER TABLE %s NO INHERIT %s', i.inhrelid::regclass, v_table) FROM pg_inherits i
       WHERE i.inhparent = v_table
      UNION ALL
      -- (What others gave on, with a right to give it that the owner gave them, goes with it.)
      SELECT format('REVOKE ALL ON TABLE %s FROM %s CASCADE', v_table, g.grantee)
        FROM (SELECT CASE WHEN a.grantee = 0 THEN 'PUBLIC' ELSE a.grantee::regrole::text END AS grantee
                FROM pg_class c, aclexplode(c.relacl) a WHERE c.oid = v_table AND a.grantor = c.relowner
              UNION
              SELECT CASE WHEN a.grantee = 0 THEN 'PUBLIC' ELSE a.grantee::regrole::text END
                FROM pg_class c JOIN pg_attribute t ON t.attrelid = c.oid, aclexplode(t.attacl) a
               WHERE c.oid = v_table AND a.grantor = c.relowner) g
    LOOP
      EXECUTE v_sql;
    END LOOP;
    IF v_table <> v_zones AND NOT EXISTS (SELECT FROM pg_constraint c
                                           WHERE c.conrelid = v_table AND c.contype = 'f' AND c.confrelid = v_zones) THEN
      v_key := (SELECT c.relname FROM pg_class c WHERE c.oid = v_table) || '_owner_container_zone_name_fkey';
      -- Rows whose zone went while the key was away keep the key from being checked: they stay, and
      -- the key holds for every row written from now on.
      EXECUTE format('ALTER TABLE %s ADD CONSTRAINT %I FOREIGN KEY (owner, container, zone_name) '
                     'REFERENCES zorvel_cloud.zones ON DELETE CASCADE NOT VALID', v_table, v_key);
      BEGIN
        EXECUTE format('ALTER TABLE %s VALIDATE CONSTRAINT %I', v_table, v_key);
      EXCEPTION WHEN foreign_key_violation THEN
        RAISE WARNING 'Rows of % name zones that are gone: the key to zones holds for new rows only', v_table;
      END;
    END IF;
    EXECUTE format('GRANT ALL ON TABLE %s TO zorvel_cloud_owner', v_table);
  END LOOP;
END
$$;

-- Each column's default; the others have none (every row names its owner explicitly, where a
-- default would name whoever runs the statement), and no column is an identity column.
ALTER TABLE zorvel_cloud.zones
  ALTER COLUMN owner DROP DEFAULT,
  ALTER COLUMN container DROP DEFAULT,
  ALTER COLUMN zone_name DROP DEFAULT,
  ALTER COLUMN incarnation SET DEFAULT replace(gen_random_uuid()::text, '-', ''),
  ALTER COLUMN change_counter SET DEFAULT 0,
  ALTER COLUMN purged_through SET DEFAULT 0,
  ALTER COLUMN created_at SET DEFAULT now();
ALTER TABLE zorvel_cloud.records
  ALTER COLUMN owner DROP DEFAULT,
  ALTER COLUMN container DROP DEFAULT,
  ALTER COLUMN zone_name DROP DEFAULT,
  ALTER COLUMN record_name DROP DEFAULT,
  ALTER COLUMN record_type DROP DEFAULT,
  ALTER COLUMN fields SET DEFAULT '{}',
  ALTER COLUMN change_tag DROP DEFAULT,
  ALTER COLUMN change_number DROP DEFAULT,
  ALTER COLUMN deleted SET DEFAULT false,
  ALTER COLUMN created_at DROP DEFAULT,
  ALTER COLUMN created_by DROP DEFAULT,
  ALTER COLUMN modified_at DROP DEFAULT,
  ALTER COLUMN modified_by DROP DEFAULT;
ALTER TABLE zorvel_cloud.subscriptions
  ALTER COLUMN owner DROP DEFAULT,
  ALTER COLUMN container DROP DEFAULT,
  ALTER COLUMN subscription_id DROP DEFAULT,
  ALTER COLUMN zone_name DROP DEFAULT,
  ALTER COLUMN content_available SET DEFAULT false,
  ALTER COLUMN channel SET DEFAULT 'zc_' || replace(gen_random_uuid()::text, '-', '');  -- 122 random bits

-- A second wall for any role that is ever given rights on the tables: it meets only the rows of
-- the role that logged in. (The owner, which the functions run as, passes, its tables' security not
-- being forced on it; the functions filter by owner themselves.)
ALTER TABLE zorvel_cloud.zones ENABLE ROW LEVEL SECURITY, NO FORCE ROW LEVEL SECURITY;
ALTER TABLE zorvel_cloud.records ENABLE ROW LEVEL SECURITY, NO FORCE ROW LEVEL SECURITY;
ALTER TABLE zorvel_cloud.subscriptions ENABLE ROW LEVEL SECURITY, NO FORCE ROW LEVEL SECURITY;
CREATE POLICY own_rows ON zorvel_cloud.zones USING (owner = session_user) WITH CHECK (owner = session_user);
CREATE POLICY own_rows ON zorvel_cloud.records USING (owner = session_user) WITH CHECK (owner = session_user);
CREATE POLICY own_rows ON zorvel_cloud.subscriptions USING (owner = session_user) WITH CHECK (owner = session_user);
-- No direct rights for anyone but the owner: a right to change a table is also the right to lock
-- all of it (LOCK TABLE), which would stall every other user.
REVOKE ALL ON ALL TABLES IN SCHEMA zorvel_cloud FROM PUBLIC, zorvel_cloud_user;

-- Whether the role that logged in is an application user: a direct member of zorvel_cloud_user
-- (superusers count as members of every role for pg_has_role, so it cannot tell).
CREATE OR REPLACE FUNCTION zorvel_cloud.session_is_user() RETURNS boolean
LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp AS $$
  SELECT EXISTS (SELECT 1 FROM pg_auth_members m
                  WHERE m.member = to_regrole(quote_ident(session_user))
                    AND m.roleid = to_regrole('zorvel_cloud_user'))
$$;

-- The application user a request comes from: the role that logged in. Fails with ZC010 for any
-- other role.
CREATE OR REPLACE FUNCTION zorvel_cloud.caller() RETURNS name
LANGUAGE plpgsql STABLE SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  IF NOT zorvel_cloud.session_is_user() THEN
    RAISE EXCEPTION 'The role % is not a user of the cloud database', session_user USING ERRCODE = 'ZC010';
  END IF;
  RETURN session_user;
END
$$;

-- A name the service accepts for a zone, record, record type or subscription.
CREATE OR REPLACE FUNCTION zorvel_cloud.valid_name(p_name text) RETURNS boolean
LANGUAGE sql IMMUTABLE AS $$
  SELECT p_name IS NOT NULL AND length(p_name) BETWEEN 1 AND 255
$$;

-- A fresh change tag: random, so that a tag from an earlier incarnation of a record never matches.
CREATE OR REPLACE FUNCTION zorvel_cloud.new_change_tag() RETURNS text
LANGUAGE sql VOLATILE AS $$
  SELECT left(replace(gen_random_uuid()::text, '-', ''), 16)
$$;

CREATE OR REPLACE FUNCTION zorvel_cloud.epoch(p_time timestamptz) RETURNS double precision
LANGUAGE sql IMMUTABLE AS $$
  SELECT extract(epoch FROM p_time)::double precision
$$;

-- Zones by name (all of the caller's zones when p_names is null); o_found false for a missing one.
CREATE OR REPLACE FUNCTION zorvel_cloud.fetch_zones(p_container text, p_names text[])
RETURNS TABLE (o_name text, o_found boolean)
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = zorvel_cloud, pg_temp AS $$
DECLARE
  v_user name := caller();
BEGIN
  RETURN QUERY
    SELECT z.zone_name, true FROM zones z
     WHERE p_names IS NULL AND z.owner = v_user AND z.container = p_container
    UNION ALL
    SELECT n.name, EXISTS (SELECT 1 FROM zones z
                            WHERE z.owner = v_user AND z.container = p_container AND z.zone_name = n.name)
      FROM unnest(p_names) WITH ORDINALITY AS n(name, position)
     WHERE p_names IS NOT NULL;
END
$$;

-- Creates the zones that do not exist yet (saving an existing zone changes nothing) and deletes
-- zones with everything in them. One row per item: o_kind 'save' or 'delete', o_code 0 or an
-- item error.
CREATE OR REPLACE FUNCTION zorvel_cloud.modify_zones(p_container text, p_saves text[], p_deletes text[])
RETURNS TABLE (o_kind text, o_name text, o_code integer, o_message text)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zorvel_cloud, pg_temp AS $$
DECLARE
  v_user name := caller();
  v_name text;
BEGIN
  FOREACH v_name IN ARRAY coalesce(p_saves, '{}') LOOP
    o_kind := 'save'; o_name := v_name;
    IF NOT valid_name(v_name) THEN
      o_code := 12; o_message := format('Invalid zone name "%s"', v_name);
    ELSE
      INSERT INTO zones (owner, container, zone_name) VALUES (v_user, p_container, v_name)
        ON CONFLICT DO NOTHING;
      o_code := 0; o_message := NULL;
    END IF;
    RETURN NEXT;
  END LOOP;
  FOREACH v_name IN ARRAY coalesce(p_deletes, '{}') LOOP
    o_kind := 'delete'; o_name := v_name;
    DELETE FROM zones z WHERE z.owner = v_user AND z.container = p_container AND z.zone_name = v_name;
    o_code := 0; o_message := NULL;
    RETURN NEXT;
  END LOOP;
END
$$;

-- Subscriptions by ID (all of the caller's when p_ids is null); o_found false for a missing one.
CREATE OR REPLACE FUNCTION zorvel_cloud.fetch_subscriptions(p_container text, p_ids text[])
RETURNS TABLE (o_id text, o_found boolean, o_zone text, o_content_available boolean, o_channel text)
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = zorvel_cloud, pg_temp AS $$
DECLARE
  v_user name := caller();
BEGIN
  RETURN QUERY
    SELECT s.subscription_id, true, s.zone_name, s.content_available, s.channel FROM subscriptions s
     WHERE p_ids IS NULL AND s.owner = v_user AND s.container = p_container
    UNION ALL
    SELECT i.id, s.subscription_id IS NOT NULL, s.zone_name, s.content_available, s.channel
      FROM unnest(p_ids) WITH ORDINALITY AS i(id, position)
      LEFT JOIN subscriptions s
        ON s.owner = v_user AND s.container = p_container AND s.subscription_id = i.id
     WHERE p_ids IS NOT NULL;
END
$$;

-- Saves zone subscriptions (p_saves: [{"id", "zone", "contentAvailable"}]; a saved one keeps its
-- channel) and deletes subscriptions by ID.
CREATE OR REPLACE FUNCTION zorvel_cloud.modify_subscriptions(p_container text, p_saves jsonb, p_deletes text[])
RETURNS TABLE (o_kind text, o_id text, o_code integer, o_message text, o_channel text)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zorvel_cloud, pg_temp AS $$
DECLARE
  v_user name := caller();
  v_item jsonb;
  v_id text;
BEGIN
  FOR v_item IN SELECT e FROM jsonb_array_elements(coalesce(p_saves, '[]')) WITH ORDINALITY AS t(e, n) ORDER BY n LOOP
    o_kind := 'save'; o_id := v_item->>'id'; o_channel := NULL; o_message := NULL;
    IF NOT valid_name(o_id) OR NOT valid_name(v_item->>'zone') THEN
      o_code := 12; o_message := format('Invalid subscription "%s"', o_id);
    ELSIF NOT EXISTS (SELECT 1 FROM zones z WHERE z.owner = v_user AND z.container = p_container
                                               AND z.zone_name = v_item->>'zone') THEN
      o_code := 26; o_message := format('Zone %s not found', v_item->>'zone');
    ELSE
      INSERT INTO subscriptions AS s (owner, container, subscription_id, zone_name, content_available)
        VALUES (v_user, p_container, o_id, v_item->>'zone', coalesce((v_item->>'contentAvailable')::boolean, false))
        ON CONFLICT (owner, container, subscription_id) DO UPDATE
          SET zone_name = excluded.zone_name, content_available = excluded.content_available
        RETURNING s.channel INTO o_channel;
      o_code := 0;
    END IF;
    RETURN NEXT;
  END LOOP;
  FOREACH v_id IN ARRAY coalesce(p_deletes, '{}') LOOP
    o_kind := 'delete'; o_id := v_id; o_code := 0; o_message := NULL; o_channel := NULL;
    DELETE FROM subscriptions s WHERE s.owner = v_user AND s.container = p_container AND s.subscription_id = v_id;
    RETURN NEXT;
  END LOOP;
END
$$;

-- Tells a removed subscription's channel that no more pushes come on it (payload 'removed'), once
-- the removal commits: deleted by its user, with its zone, or with its user. Clients listening there
-- then look for the zone and subscription again, which, made anew, push on a channel of their own.
-- Runs as its owner, whoever removes the row.
CREATE OR REPLACE FUNCTION zorvel_cloud.tell_subscription_removed() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  PERFORM pg_notify(OLD.channel, 'removed');
  RETURN NULL;
END
$$;
CREATE TRIGGER tell_removal AFTER DELETE ON zorvel_cloud.subscriptions
  FOR EACH ROW EXECUTE FUNCTION zorvel_cloud.tell_subscription_removed();

-- Saves and deletes records, each item on its own (one failing item leaves the others).
--   p_saves:   [{"zone", "name", "type", "tag" (absent for a new record), "fields" {key: value},
--               "removed" [keys]}]
--   p_deletes: [{"zone", "name"}]
-- A save without a tag creates the record, unless a live record of that name exists (14). A save
-- with a tag succeeds only when the stored record still carries that tag (else 14; 11 when the
-- record does not exist or was deleted), and merges only the given keys into the stored values.
-- Deleting a record that is missing or already deleted succeeds without a change.
-- Every change gets the next number of its zone; subscribers of a changed zone are notified with
-- an empty payload when the transaction commits.
CREATE OR REPLACE FUNCTION zorvel_cloud.modify_records(p_container text, p_saves jsonb, p_deletes jsonb)
RETURNS TABLE (o_kind text, o_index integer, o_code integer, o_message text, o_tag text,
               o_created double precision, o_created_by text, o_modified double precision, o_modified_by text)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zorvel_cloud, pg_temp AS $$
DECLARE
  v_user name := caller();
  v_zone text;
  v_counter bigint;
  v_counters jsonb := '{}';   -- zone -> last change number used
  v_changed text[] := '{}';   -- zones that changed
  v_item jsonb;
  v_index bigint;
  v_record records%ROWTYPE;
  v_found boolean;
  v_fields jsonb;
  v_number bigint;
  v_name text;
BEGIN
  -- Lock the zones in name order, so that concurrent requests queue instead of deadlocking.
  FOR v_zone IN
    SELECT DISTINCT s.zone FROM (
      SELECT e->>'zone' AS zone FROM jsonb_array_elements(coalesce(p_saves, '[]')) e
      UNION SELECT e->>'zone' FROM jsonb_array_elements(coalesce(p_deletes, '[]')) e) s
    WHERE s.zone IS NOT NULL ORDER BY 1
  LOOP
    SELECT z.change_counter INTO v_counter FROM zones z
     WHERE z.owner = v_user AND z.container = p_container AND z.zone_name = v_zone FOR UPDATE;
    IF FOUND THEN
      v_counters := v_counters || jsonb_build_object(v_zone, v_counter);
    END IF;
  END LOOP;

  -- Saves first, then deletions, each in the order given.
  FOR o_kind, v_item, v_index IN
    SELECT 'save', e, n - 1 FROM jsonb_array_elements(coalesce(p_saves, '[]')) WITH ORDINALITY AS t(e, n)
    UNION ALL
    SELECT 'delete', e, n - 1 FROM jsonb_array_elements(coalesce(p_deletes, '[]')) WITH ORDINALITY AS t(e, n)
    ORDER BY 1 DESC, 3
  LOOP
    o_index := v_index; o_tag := NULL; o_message := NULL;
    o_created := NULL; o_created_by := NULL; o_modified := NULL; o_modified_by := NULL;
    v_zone := v_item->>'zone';
    v_name := v_item->>'name';
    IF NOT valid_name(v_zone) OR NOT valid_name(v_name)
       OR (o_kind = 'save' AND (NOT valid_name(v_item->>'type')
                                OR jsonb_typeof(v_item->'fields') IS DISTINCT FROM 'object')) THEN
      o_code := 12; o_message := format('Invalid record "%s" in zone %s', v_name, v_zone);
      RETURN NEXT; CONTINUE;
    END IF;
    IF NOT v_counters ? v_zone THEN
      o_code := 26; o_message := format('Zone %s not found (record %s)', v_zone, v_name);
      RETURN NEXT; CONTINUE;
    END IF;
    v_number := (v_counters->>v_zone)::bigint + 1;

    IF o_kind = 'delete' THEN
      UPDATE records r SET fields = '{}', deleted = true, change_number = v_number, change_tag = new_change_tag(),
                           modified_at = now(), modified_by = v_user
       WHERE r.owner = v_user AND r.container = p_container AND r.zone_name = v_zone
         AND r.record_name = v_name AND NOT r.deleted;
      IF FOUND THEN
        v_counters := jsonb_set(v_counters, ARRAY[v_zone], to_jsonb(v_number));
        v_changed := array_append(v_changed, v_zone);
      END IF;
      o_code := 0;
      RETURN NEXT; CONTINUE;
    END IF;

    SELECT * INTO v_record FROM records r
     WHERE r.owner = v_user AND r.container = p_container AND r.zone_name = v_zone AND r.record_name = v_name;
    v_found := FOUND AND NOT v_record.deleted;
    IF v_item->>'tag' IS NULL THEN
      IF v_found THEN
        o_code := 14;
        o_message := format('Record %s already exists in zone %s (server change tag %s)', v_name, v_zone, v_record.change_tag);
        RETURN NEXT; CONTINUE;
      END IF;
      v_fields := v_item->'fields';
    ELSE
      IF NOT v_found THEN
        o_code := 11; o_message := format('Record %s not found in zone %s', v_name, v_zone);
        RETURN NEXT; CONTINUE;
      END IF;
      IF v_record.change_tag <> v_item->>'tag' THEN
        o_code := 14;
        o_message := format('Record %s in zone %s was changed on the server (client change tag %s, server change tag %s)',
                            v_name, v_zone, v_item->>'tag', v_record.change_tag);
        RETURN NEXT; CONTINUE;
      END IF;
      IF v_record.record_type <> v_item->>'type' THEN
        o_code := 12;
        o_message := format('Record %s in zone %s has type %s, not %s', v_name, v_zone, v_record.record_type, v_item->>'type');
        RETURN NEXT; CONTINUE;
      END IF;
      v_fields := (v_record.fields || (v_item->'fields'))
                  - ARRAY(SELECT jsonb_array_elements_text(coalesce(v_item->'removed', '[]')));
    END IF;
    IF octet_length(v_fields::text) > 1048576 THEN
      o_code := 27; o_message := format('Record %s in zone %s is larger than 1 MiB', v_name, v_zone);
      RETURN NEXT; CONTINUE;
    END IF;
    v_counters := jsonb_set(v_counters, ARRAY[v_zone], to_jsonb(v_number));
    v_changed := array_append(v_changed, v_zone);
    o_tag := new_change_tag();
    INSERT INTO records AS r (owner, container, zone_name, record_name, record_type, fields, change_tag,
                              change_number, deleted, created_at, created_by, modified_at, modified_by)
      VALUES (v_user, p_container, v_zone, v_name, v_item->>'type', v_fields, o_tag,
              v_number, false, now(), v_user, now(), v_user)
      ON CONFLICT (owner, container, zone_name, record_name) DO UPDATE SET
        record_type = excluded.record_type, fields = excluded.fields, change_tag = excluded.change_tag,
        change_number = excluded.change_number, deleted = false,
        created_at = CASE WHEN r.deleted THEN excluded.created_at ELSE r.created_at END,
        created_by = CASE WHEN r.deleted THEN excluded.created_by ELSE r.created_by END,
        modified_at = excluded.modified_at, modified_by = excluded.modified_by
      RETURNING epoch(r.created_at), r.created_by::text, epoch(r.modified_at), r.modified_by::text
        INTO o_created, o_created_by, o_modified, o_modified_by;
    o_code := 0;
    RETURN NEXT;
  END LOOP;

  UPDATE zones z SET change_counter = (v_counters->>z.zone_name)::bigint
   WHERE z.owner = v_user AND z.container = p_container AND z.zone_name = ANY (v_changed);
  PERFORM pg_notify(s.channel, '') FROM subscriptions s
   WHERE s.owner = v_user AND s.container = p_container AND s.zone_name = ANY (v_changed) AND s.content_available;
END
$$;

-- The changes of a zone after a change token (from the start when p_token is null, without
-- deletion markers then), oldest first, at most p_limit + 1 rows after a first row of kind 'zone'
-- whose o_name is the zone's incarnation and o_number its change counter (a page has at most
-- 10,000 changes). Raises ZC026 for a
-- missing zone and ZC021 for a token that has expired (purged past it, or from another
-- incarnation of the zone). Runs on one snapshot, so the counter and the rows agree.
CREATE OR REPLACE FUNCTION zorvel_cloud.fetch_changes(p_container text, p_zone text, p_token text, p_limit integer)
RETURNS TABLE (o_kind text, o_name text, o_type text, o_fields jsonb, o_tag text, o_created double precision,
               o_created_by text, o_modified double precision, o_modified_by text, o_number bigint)
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = zorvel_cloud, pg_temp AS $$
DECLARE
  v_user name := caller();
  v_zone zones%ROWTYPE;
  v_since bigint := 0;
BEGIN
  SELECT * INTO v_zone FROM zones z WHERE z.owner = v_user AND z.container = p_container AND z.zone_name = p_zone;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'Zone % not found', p_zone USING ERRCODE = 'ZC026';
  END IF;
  IF p_token IS NOT NULL THEN
    IF p_token !~ '^[0-9a-f]{32}:[0-9]{1,18}$' OR split_part(p_token, ':', 1) <> v_zone.incarnation THEN
      RAISE EXCEPTION 'Change token expired for zone %', p_zone USING ERRCODE = 'ZC021';
    END IF;
    v_since := split_part(p_token, ':', 2)::bigint;
    IF v_since < v_zone.purged_through OR v_since > v_zone.change_counter THEN
      RAISE EXCEPTION 'Change token expired for zone %', p_zone USING ERRCODE = 'ZC021';
    END IF;
  END IF;
  o_kind := 'zone'; o_name := v_zone.incarnation; o_number := v_zone.change_counter;
  RETURN NEXT;
  RETURN QUERY
    SELECT CASE WHEN r.deleted THEN 'deleted' ELSE 'record' END, r.record_name, r.record_type, r.fields, r.change_tag,
           epoch(r.created_at), r.created_by::text, epoch(r.modified_at), r.modified_by::text, r.change_number
      FROM records r
     WHERE r.owner = v_user AND r.container = p_container AND r.zone_name = p_zone
       AND r.change_number > v_since AND (p_token IS NOT NULL OR NOT r.deleted)
     ORDER BY r.change_number
     LIMIT least(greatest(p_limit, 1), 10000) + 1;
END
$$;

-- Records by ID (p_items: [{"zone", "name"}]): one row per item, o_code 0, 11 (missing or
-- deleted) or 26 (no such zone).
CREATE OR REPLACE FUNCTION zorvel_cloud.fetch_records(p_container text, p_items jsonb)
RETURNS TABLE (o_index integer, o_code integer, o_message text, o_type text, o_fields jsonb, o_tag text,
               o_created double precision, o_created_by text, o_modified double precision, o_modified_by text)
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = zorvel_cloud, pg_temp AS $$
DECLARE
  v_user name := caller();
BEGIN
  RETURN QUERY
  SELECT (i.n - 1)::integer,
         CASE WHEN z.zone_name IS NULL THEN 26 WHEN r.record_name IS NULL OR r.deleted THEN 11 ELSE 0 END,
         CASE WHEN z.zone_name IS NULL THEN format('Zone %s not found (record %s)', i.e->>'zone', i.e->>'name')
              WHEN r.record_name IS NULL OR r.deleted THEN format('Record %s not found in zone %s', i.e->>'name', i.e->>'zone')
         END,
         r.record_type, r.fields, r.change_tag, epoch(r.created_at), r.created_by::text, epoch(r.modified_at),
         r.modified_by::text
    FROM jsonb_array_elements(coalesce(p_items, '[]')) WITH ORDINALITY AS i(e, n)
    LEFT JOIN zones z
      ON z.owner = v_user AND z.container = p_container AND z.zone_name = i.e->>'zone'
    LEFT JOIN records r
      ON r.owner = v_user AND r.container = p_container AND r.zone_name = i.e->>'zone'
     AND r.record_name = i.e->>'name'
   ORDER BY i.n;
END
$$;

-- The work of purge_deletion_markers (below, which users and superusers call): removes deletion
-- markers older than the given age from the caller's zones (from every user's zones for a
-- superuser's session) and moves each zone's purge horizon past them, so that change tokens from
-- before them expire. Returns how many markers were removed.
CREATE OR REPLACE FUNCTION zorvel_cloud.owner_purge_deletion_markers(p_older_than interval)
RETURNS bigint
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zorvel_cloud, pg_temp SET row_security = off AS $$
DECLARE
  v_all boolean := NOT session_is_user();  -- only users and superusers may run it
  v_user name := session_user;
  v_count bigint;
BEGIN
  -- The zones before the records, as every other request and a load of this file take them.
  LOCK TABLE zones IN ROW EXCLUSIVE MODE;
  WITH purged AS (
    DELETE FROM records r WHERE r.deleted AND r.modified_at <= now() - p_older_than AND (v_all OR r.owner = v_user)
    RETURNING r.owner, r.container, r.zone_name, r.change_number
  ), horizon AS (
    SELECT p.owner, p.container, p.zone_name, max(p.change_number) AS through, count(*) AS n
      FROM purged p GROUP BY 1, 2, 3
  ), moved AS (
    UPDATE zones z SET purged_through = greatest(z.purged_through, h.through)
      FROM horizon h
     WHERE z.owner = h.owner AND z.container = h.container AND z.zone_name = h.zone_name
    RETURNING h.n
  )
  SELECT coalesce(sum(n), 0) INTO v_count FROM moved;
  RETURN v_count;
END
$$;

-- Gives an application user the limits of its sessions (see the notes at the top) that its role
-- does not have yet: a setting of the same name, or any connection limit, that an administrator
-- gave it stays. A role that has them all is not written at all, so that loading this file again
-- never collides with a password or a setting changed at the same time (PostgreSQL fails one of
-- two changes of a role that overlap: "tuple concurrently updated"). A role gone meanwhile (its
-- user removed) is left.
CREATE OR REPLACE FUNCTION zorvel_cloud.limit_user(p_name text)
RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  v_role oid := to_regrole(quote_ident(p_name));
  v_settings text[];
  v_limit record;
BEGIN
  IF v_role IS NULL THEN
    RETURN;
  END IF;
  SELECT s.setconfig INTO v_settings FROM pg_db_role_setting s WHERE s.setrole = v_role AND s.setdatabase = 0;
  FOR v_limit IN
    SELECT * FROM (VALUES ('lock_timeout', '5s'), ('statement_timeout', '60s'),
                          ('idle_in_transaction_session_timeout', '60s'), ('idle_session_timeout', '15min'))
                  AS l(name, value)
  LOOP
    IF NOT EXISTS (SELECT 1 FROM unnest(v_settings) AS c(setting) WHERE split_part(c.setting, '=', 1) = v_limit.name) THEN
      EXECUTE format('ALTER ROLE %I SET %I = %L', p_name, v_limit.name, v_limit.value);
    END IF;
  END LOOP;
  IF (SELECT a.rolconnlimit FROM pg_authid a WHERE a.oid = v_role) = -1 THEN
    EXECUTE format('ALTER ROLE %I CONNECTION LIMIT 32', p_name);
  END IF;
END
$$;

-- Whether the named role is an application user (for the superusers' user management).
CREATE OR REPLACE FUNCTION zorvel_cloud.is_user(p_name text) RETURNS boolean
LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp AS $$
  SELECT EXISTS (SELECT 1 FROM pg_auth_members m
                  WHERE m.member = to_regrole(quote_ident(p_name))
                    AND m.roleid = to_regrole('zorvel_cloud_user'))
$$;

-- The user management runs in superusers' sessions, so none of the code it runs may be code that
-- zorvel_cloud_owner can change: its functions belong to the superuser that loads this file, in
-- this schema, which is the superuser's too; they call only each other and the catalog's, and reach
-- the owner's tables only through the owner's functions below (owner_*), which run with the owner's
-- rights (SECURITY DEFINER, with a search_path of their own). What the owner adds to its tables (a
-- trigger, a rule, a policy) then runs with the owner's rights too; but it runs in the
-- superuser's session, where it could leave behind what runs later with the superuser's: a setting
-- (a search_path that finds its own functions first), a temporary table, view or type named like
-- one of the catalog's (looked up before the catalog's), a cursor WITH HOLD (whose query runs at
-- commit) or a deferred trigger (fired at commit). So each such call is made between
-- owner_call_begin, which makes sure that the function still runs with the owner's rights alone
-- and keeps it so until the transaction ends, and owner_call_end, which fails the transaction (and
-- so undoes the call) when the call changed the session or a deferrable trigger could fire.

-- What code of zorvel_cloud_owner could leave in this session: its settings, the objects of its
-- temporary schema and its cursors WITH HOLD, one a line. It is also evaluated under a search_path
-- such code set, so it names everything, operators too, with its schema, and has no search_path
-- of its own (which would hide the session's).
CREATE OR REPLACE FUNCTION zorvel_cloud.session_state() RETURNS text
LANGUAGE sql VOLATILE AS $$
  SELECT pg_catalog.concat_ws(pg_catalog.chr(10),
    (SELECT pg_catalog.string_agg(pg_catalog.concat(s.name, '=', s.setting), pg_catalog.chr(10) ORDER BY s.name)
       FROM pg_catalog.pg_settings s),
    (SELECT pg_catalog.string_agg(pg_catalog.concat('cursor WITH HOLD ', c.name), pg_catalog.chr(10) ORDER BY c.name)
       FROM pg_catalog.pg_cursors c WHERE c.is_holdable),
    (SELECT pg_catalog.string_agg(pg_catalog.concat('temporary ', d.classid, ' ', d.objid), pg_catalog.chr(10)
                                  ORDER BY d.classid, d.objid)
       FROM pg_catalog.pg_depend d
      WHERE d.refclassid OPERATOR(pg_catalog.=) 'pg_catalog.pg_namespace'::pg_catalog.regclass
        AND d.refobjid OPERATOR(pg_catalog.=) pg_catalog.pg_my_temp_schema()))
$$;

-- A trigger that could fire with the superuser's rights when the transaction commits: a
-- deferrable one on a table of a role that is no superuser, or whose function belongs to such a
-- role (on any table but the temporary ones of other sessions, which this session cannot reach).
-- o_trigger names it (the trigger of a deferrable foreign key by its key), o_mend says how to
-- mend it: loading this file again where it is on the service's tables (the load drops such a
-- trigger and makes the foreign keys again as this file has them), else dropping it. Nulls when
-- there is none.
CREATE OR REPLACE FUNCTION zorvel_cloud.commit_trigger(OUT o_trigger text, OUT o_mend text)
LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp AS $$
  SELECT CASE WHEN k.oid IS NULL THEN format('The deferrable trigger %I on %s', t.tgname, t.tgrelid::regclass)
              ELSE format('The deferrable foreign key %I of %s', k.conname, k.conrelid::regclass) END,
         CASE WHEN coalesce(k.conrelid, t.tgrelid) = ANY (ARRAY['zorvel_cloud.zones', 'zorvel_cloud.records',
                                                                'zorvel_cloud.subscriptions']::regclass[])
              THEN 'Load schema.sql again (the update step of Zorvel''s README), then run this again.'
              WHEN k.oid IS NOT NULL
              THEN format('Drop it (ALTER TABLE %s DROP CONSTRAINT %I), then run this again.', k.conrelid::regclass,
                          k.conname)
              ELSE 'Drop it, then run this again.' END
    FROM pg_trigger t
    JOIN pg_class c ON c.oid = t.tgrelid
    JOIN pg_authid table_owner ON table_owner.oid = c.relowner
    JOIN pg_proc f ON f.oid = t.tgfoid
    JOIN pg_authid function_owner ON function_owner.oid = f.proowner
    LEFT JOIN pg_constraint k ON k.oid = t.tgconstraint AND k.contype = 'f'
   WHERE t.tgdeferrable AND (c.relpersistence <> 't' OR c.relnamespace = pg_my_temp_schema())
     AND NOT (table_owner.rolsuper AND function_owner.rolsuper)
   ORDER BY 1
   LIMIT 1
$$;

-- Before a call of the owner's function p_function in a superuser's session: refuses it unless it
-- runs with the rights of zorvel_cloud_owner (no superuser) and the settings this file gives it,
-- and locks its row of the catalog so that the owner cannot change that until the transaction
-- ends; refuses while a deferrable trigger could fire at commit (so that removing a user is
-- refused before its logins are). It takes the tables first, in the saves' order, for all that the
-- owner's functions do to them until the transaction ends: a load of this file takes them before
-- it replaces those functions, whose rows of the catalog it then waits for. Were the row taken
-- first, a load coming between would hold the tables while it waits for the row, and the call
-- would wait for the tables: a deadlock, which PostgreSQL ends by failing one of the two.
CREATE OR REPLACE FUNCTION zorvel_cloud.owner_call_begin(p_function regprocedure) RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  v_definer boolean;
  v_owner oid;
  v_settings text[];
  v_trigger text;
  v_mend text;
BEGIN
  LOCK TABLE zorvel_cloud.zones, zorvel_cloud.records, zorvel_cloud.subscriptions IN ROW EXCLUSIVE MODE;
  IF (SELECT a.rolsuper FROM pg_authid a WHERE a.rolname = 'zorvel_cloud_owner') THEN
    RAISE EXCEPTION 'The role zorvel_cloud_owner is a superuser, which the cloud database''s owner must not be'
      USING HINT = 'ALTER ROLE zorvel_cloud_owner NOSUPERUSER';
  END IF;
  SELECT p.prosecdef, p.proowner, p.proconfig INTO v_definer, v_owner, v_settings
    FROM pg_proc p WHERE p.oid = p_function FOR SHARE;
  IF NOT FOUND OR NOT v_definer OR v_owner IS DISTINCT FROM to_regrole('zorvel_cloud_owner') THEN
    RAISE EXCEPTION 'The function % no longer runs with the rights of zorvel_cloud_owner', p_function
      USING HINT = 'Load schema.sql again, then run this again.';
  END IF;
  -- (Its own search_path names its tables; with row_security off, a policy that would hide rows
  -- from it fails the call instead.)
  IF v_settings IS DISTINCT FROM ARRAY['search_path=zorvel_cloud, pg_temp', 'row_security=off'] THEN
    RAISE EXCEPTION 'The settings of the function % are no longer those of schema.sql', p_function
      USING DETAIL = format('Now: %s.', coalesce(array_to_string(v_settings, ', '), 'none')),
            HINT = 'Load schema.sql again, then run this again.';
  END IF;
  SELECT c.o_trigger, c.o_mend INTO v_trigger, v_mend FROM zorvel_cloud.commit_trigger() c;
  IF v_trigger IS NOT NULL THEN
    RAISE EXCEPTION '% could run with a superuser''s rights at commit', v_trigger USING HINT = v_mend;
  END IF;
END
$$;

-- After the call: fails the transaction when the call changed the session (p_before and p_after,
-- from session_state) or left a deferrable trigger that could fire at commit.
CREATE OR REPLACE FUNCTION zorvel_cloud.owner_call_end(p_before text, p_after text) RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  v_trigger text;
  v_mend text;
  v_changed text;
BEGIN
  IF p_after IS DISTINCT FROM p_before THEN
    SELECT string_agg(l.line, ', ' ORDER BY l.line) INTO v_changed
      FROM (SELECT unnest(string_to_array(p_after, chr(10)))
            EXCEPT SELECT unnest(string_to_array(p_before, chr(10)))) AS l(line);
    RAISE EXCEPTION 'Code of zorvel_cloud_owner (a trigger, rule or policy on its tables) changed this session, so nothing was done'
      USING DETAIL = format('Now: %s.', coalesce(v_changed, 'something is gone')),
            HINT = 'Drop what zorvel_cloud_owner added to the tables of zorvel_cloud, then run this again.';
  END IF;
  SELECT c.o_trigger, c.o_mend INTO v_trigger, v_mend FROM zorvel_cloud.commit_trigger() c;
  IF v_trigger IS NOT NULL THEN
    RAISE EXCEPTION '% could run with a superuser''s rights at commit, so nothing was done', v_trigger
      USING HINT = v_mend;
  END IF;
END
$$;

-- The owner's side of the user management: what a superuser's session does to the tables, with
-- the owner's rights, always between owner_call_begin and owner_call_end (see above). Any row of
-- the name counts: a record or subscription whose zone went while its key to zones was away too.
CREATE OR REPLACE FUNCTION zorvel_cloud.owner_rows_stored(p_name text) RETURNS boolean
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = zorvel_cloud, pg_temp SET row_security = off AS $$
BEGIN
  RETURN EXISTS (SELECT 1 FROM zones z WHERE z.owner = p_name)
      OR EXISTS (SELECT 1 FROM records r WHERE r.owner = p_name)
      OR EXISTS (SELECT 1 FROM subscriptions s WHERE s.owner = p_name);
END
$$;

CREATE OR REPLACE FUNCTION zorvel_cloud.owner_remove_rows(p_name text) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zorvel_cloud, pg_temp SET row_security = off AS $$
BEGIN
  -- Records and subscriptions go with their zones (and those whose zone went before, on their own).
  DELETE FROM zones z WHERE z.owner = p_name;
  DELETE FROM records r WHERE r.owner = p_name;
  DELETE FROM subscriptions s WHERE s.owner = p_name;
END
$$;

-- Whether rows are stored under the name (a superuser's view through the owner's function).
CREATE OR REPLACE FUNCTION zorvel_cloud.user_rows_stored(p_name text) RETURNS boolean
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  v_session text := zorvel_cloud.session_state();
  v_stored boolean;
BEGIN
  PERFORM zorvel_cloud.owner_call_begin('zorvel_cloud.owner_rows_stored(text)');
  v_stored := zorvel_cloud.owner_rows_stored(p_name);
  PERFORM zorvel_cloud.owner_call_end(v_session, zorvel_cloud.session_state());
  RETURN v_stored;
END
$$;

-- What was added to the service's tables that can keep rows from going, for a refusal to tell:
-- their rules, triggers and policies but this file's, and row-level security forced on their
-- owner. Null when there is none.
CREATE OR REPLACE FUNCTION zorvel_cloud.added_to_tables() RETURNS text
LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp AS $$
  WITH t(oid) AS (SELECT unnest(ARRAY['zorvel_cloud.zones', 'zorvel_cloud.records',
                                      'zorvel_cloud.subscriptions']::regclass[]))
  SELECT string_agg(a.what, ', ' ORDER BY a.what) FROM (
    SELECT format('rule %I on %s', r.rulename, r.ev_class::regclass) FROM pg_rewrite r JOIN t ON t.oid = r.ev_class
    UNION ALL
    SELECT format('trigger %I on %s', g.tgname, g.tgrelid::regclass) FROM pg_trigger g JOIN t ON t.oid = g.tgrelid
     WHERE NOT g.tgisinternal AND NOT (g.tgname = 'tell_removal' AND g.tgrelid = 'zorvel_cloud.subscriptions'::regclass)
    UNION ALL
    SELECT format('policy %I on %s', p.polname, p.polrelid::regclass) FROM pg_policy p JOIN t ON t.oid = p.polrelid
     WHERE p.polname <> 'own_rows'
    UNION ALL
    SELECT format('row-level security forced on %s', c.oid::regclass) FROM pg_class c JOIN t USING (oid)
     WHERE c.relforcerowsecurity) AS a(what)
$$;

-- Removes the rows stored under the name (for a superuser, through the owner's function), and
-- fails unless none is left: told with what stands in the way, and how to mend it.
CREATE OR REPLACE FUNCTION zorvel_cloud.remove_user_rows(p_name text) RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  v_session text := zorvel_cloud.session_state();
  v_load text := 'Load schema.sql again (the update step of Zorvel''s README), which puts the tables of '
                 'zorvel_cloud back as it has them; then run this again.';
  v_message text;
  v_schema text;
  v_table text;
  v_constraint text;
  v_added text;
BEGIN
  PERFORM zorvel_cloud.owner_call_begin('zorvel_cloud.owner_remove_rows(text)');
  BEGIN
    PERFORM zorvel_cloud.owner_remove_rows(p_name);
  -- What the tables answer, as they are now (a key that restricts the removal, a rule or trigger
  -- that upsets a key's cascade, a policy in the way, rights taken from the owner, an error of a
  -- trigger), is told with what was added to them; a failure that waiting may mend (a lock, a
  -- deadlock, the server short of room, a cancel) passes as it is.
  EXCEPTION WHEN OTHERS THEN
    IF left(SQLSTATE, 2) IN ('40', '53', '55', '57', '58') THEN
      RAISE;
    END IF;
    GET STACKED DIAGNOSTICS v_message = MESSAGE_TEXT, v_schema = SCHEMA_NAME, v_table = TABLE_NAME,
                            v_constraint = CONSTRAINT_NAME;
    v_added := zorvel_cloud.added_to_tables();
    RAISE EXCEPTION 'The events of % could not be removed from the server', p_name
      USING DETAIL = v_message || '.'
                     || CASE WHEN v_added IS NULL THEN '' ELSE ' Added to the tables: ' || v_added || '.' END,
            HINT = CASE WHEN v_constraint <> '' AND v_schema <> 'zorvel_cloud'
                        THEN format('Drop the constraint %I of %I.%I, which keeps them, then run this again.',
                                    v_constraint, v_schema, v_table)
                        ELSE v_load END;
  END;
  PERFORM zorvel_cloud.owner_call_end(v_session, zorvel_cloud.session_state());
  IF zorvel_cloud.user_rows_stored(p_name) THEN
    v_added := zorvel_cloud.added_to_tables();
    RAISE EXCEPTION 'The events of % stay on the server: its zones, records or subscriptions were not all removed',
                    p_name
      USING DETAIL = CASE WHEN v_added IS NULL THEN 'Nothing this file does not make was found on the tables.'
                          ELSE format('Added to the tables: %s.', v_added) END,
            HINT = v_load;
  END IF;
END
$$;

-- Removes deletion markers older than the given age from the caller's zones (from every user's
-- zones when a superuser calls it) and moves each zone's purge horizon past them, so that change
-- tokens from before them expire. Returns how many markers were removed. Meant for a periodic
-- job.
CREATE OR REPLACE FUNCTION zorvel_cloud.purge_deletion_markers(p_older_than interval)
RETURNS bigint
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  v_session text;
  v_count bigint;
BEGIN
  -- (add_user makes no superusers; a superuser's session reports is_superuser.)
  IF zorvel_cloud.is_user(session_user) AND current_setting('is_superuser') = 'off' THEN
    RETURN zorvel_cloud.owner_purge_deletion_markers(p_older_than);
  END IF;
  v_session := zorvel_cloud.session_state();
  PERFORM zorvel_cloud.owner_call_begin('zorvel_cloud.owner_purge_deletion_markers(interval)');
  v_count := zorvel_cloud.owner_purge_deletion_markers(p_older_than);
  PERFORM zorvel_cloud.owner_call_end(v_session, zorvel_cloud.session_state());
  RETURN v_count;
END
$$;

-- Makes a login role an application user (run by a superuser). It cannot log in until it has a
-- password, given with psql's \password, which sends the server only a hash of it. Refused while
-- rows of an earlier user of the name are stored (its role dropped by hand): the new user would
-- own them.
CREATE OR REPLACE FUNCTION zorvel_cloud.add_user(p_name text)
RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  IF to_regrole(quote_ident(p_name)) IS NOT NULL THEN
    RAISE EXCEPTION 'role "%" already exists', p_name USING ERRCODE = '42710';
  END IF;
  EXECUTE format('CREATE ROLE %I LOGIN IN ROLE zorvel_cloud_user', p_name);
  IF zorvel_cloud.user_rows_stored(p_name) THEN
    RAISE EXCEPTION 'The records of an earlier user named % are still stored', p_name
      USING HINT = format('Remove them first: CALL zorvel_cloud.remove_user(%L)', p_name);
  END IF;
  PERFORM zorvel_cloud.limit_user(p_name);
END
$$;

-- The first part of remove_user: refuses a name that is no user (with no rows stored under it),
-- and one whose rows could not be removed now: they are removed on trial first (and put back),
-- so that whatever keeps them is found before anything changed. Then the user's role may log in
-- no more. Whether the role exists.
CREATE OR REPLACE FUNCTION zorvel_cloud.remove_user_begin(p_name text) RETURNS boolean
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  v_role boolean := to_regrole(quote_ident(p_name)) IS NOT NULL;
  v_tried boolean := false;
BEGIN
  IF v_role AND NOT zorvel_cloud.is_user(p_name) THEN
    RAISE EXCEPTION 'The role % is not a user of the cloud database', p_name USING ERRCODE = '42704';
  END IF;
  PERFORM zorvel_cloud.owner_call_begin('zorvel_cloud.owner_remove_rows(text)');
  IF NOT v_role AND NOT zorvel_cloud.user_rows_stored(p_name) THEN
    RAISE EXCEPTION 'There is no user % of the cloud database', p_name USING ERRCODE = '42704';
  END IF;
  IF v_role THEN
    -- (Without a role, all of remove_user is one transaction, which a failure undoes.) The trial
    -- ends by failing on purpose once the removal went through (v_tried, which no code the removal
    -- runs can set), which undoes it; any failure before that leaves this function.
    BEGIN
      PERFORM zorvel_cloud.remove_user_rows(p_name);
      v_tried := true;
      RAISE EXCEPTION 'the trial removal is undone' USING ERRCODE = 'ZC000';
    EXCEPTION WHEN OTHERS THEN
      IF NOT v_tried THEN
        RAISE;
      END IF;
    END;
    EXECUTE format('ALTER ROLE %I NOLOGIN', p_name);
  END IF;
  RETURN v_role;
END
$$;

-- The rest of remove_user, once the refused login is committed: the user's sessions end, then its
-- rows and its role go.
CREATE OR REPLACE FUNCTION zorvel_cloud.remove_user_end(p_name text) RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  v_pid integer;
BEGIN
  FOR v_pid IN SELECT a.pid FROM pg_stat_activity a WHERE a.usename = p_name LOOP
    -- False also for a session that ended by itself meanwhile.
    IF NOT pg_terminate_backend(v_pid, 10000) THEN
      PERFORM pg_stat_clear_snapshot();
      IF EXISTS (SELECT 1 FROM pg_stat_activity a WHERE a.pid = v_pid) THEN
        RAISE EXCEPTION 'A session of % did not end; call remove_user again', p_name;
      END IF;
    END IF;
  END LOOP;
  PERFORM zorvel_cloud.remove_user_rows(p_name);
  IF to_regrole(quote_ident(p_name)) IS NOT NULL THEN
    EXECUTE format('DROP ROLE %I', p_name);
  END IF;
END
$$;

-- Removes an application user with everything it stored: it may log in no more, its sessions end,
-- then its rows and its role go. Run by a superuser as a statement of its own (CALL, outside a
-- transaction block: it commits the refused login before it ends the sessions, so that none comes
-- back to write after its rows went). Also clears the rows left under a name whose role was
-- dropped by hand. (A procedure that commits may not set its own search_path: its work is done by
-- the functions it calls, which do.)
CREATE OR REPLACE PROCEDURE zorvel_cloud.remove_user(p_name text)
LANGUAGE plpgsql AS $$
BEGIN
  IF zorvel_cloud.remove_user_begin(p_name) THEN
    COMMIT;
  END IF;
  PERFORM zorvel_cloud.remove_user_end(p_name);
END
$$;

-- Nor does a cast from or to a type of this schema (the tables' row types, which belong to their
-- owner) stay: no code of the owner's runs where a superuser's statement converts such a row. A
-- load drops them; one that something else uses stops the load, which names what uses it and
-- changes nothing. PostgreSQL records a use of a cast that has a function (in a view, a default,
-- anywhere in the database) as a use of the function alone, and what was made with the cast goes
-- on calling the function once the cast is gone, while its definition (as PostgreSQL prints and
-- dumps it) still reads as the cast: so for such a cast, whatever uses its function stops the load.
DO $$
DECLARE
  v_cast text;
  v_sql text;
  v_function regprocedure;
  v_detail text;
BEGIN
  FOR v_cast, v_sql, v_function IN
    SELECT format('the cast from %s to %s', c.castsource::regtype, c.casttarget::regtype),
           format('DROP CAST (%s AS %s)', c.castsource::regtype, c.casttarget::regtype),
           nullif(c.castfunc, 0)::regprocedure
      FROM pg_cast c
     WHERE EXISTS (SELECT FROM pg_type t WHERE t.oid IN (c.castsource, c.casttarget)
                                           AND t.typnamespace = 'zorvel_cloud'::regnamespace)
     ORDER BY c.oid
  LOOP
    -- (A view's use is recorded as one of its rule, which PostgreSQL's own messages name by the
    -- view.)
    SELECT string_agg(u.line, chr(10) ORDER BY u.line) INTO v_detail
      FROM (SELECT DISTINCT format('%s depends on function %s',
                                   coalesce((SELECT pg_describe_object('pg_class'::regclass, r.ev_class, 0)
                                               FROM pg_rewrite r
                                              WHERE d.classid = 'pg_rewrite'::regclass AND r.oid = d.objid
                                                AND r.rulename = '_RETURN'),
                                            pg_describe_object(d.classid, d.objid, d.objsubid)),
                                   v_function)
              FROM pg_depend d
             WHERE d.refclassid = 'pg_proc'::regclass AND d.refobjid = v_function
               AND d.classid <> 'pg_cast'::regclass) AS u(line);
    IF v_detail IS NOT NULL THEN
      RAISE EXCEPTION 'The schema was not loaded: % is used elsewhere, through its function %, and a load drops the '
                      'cast', v_cast, v_function
        USING DETAIL = v_detail,
              HINT = format('Drop what uses it; or drop the cast yourself (%s), after which what uses it calls %s as '
                            'before. Then load schema.sql again.', v_sql, v_function);
    END IF;
    BEGIN
      EXECUTE v_sql;
    EXCEPTION WHEN dependent_objects_still_exist THEN
      GET STACKED DIAGNOSTICS v_detail = PG_EXCEPTION_DETAIL;
      RAISE EXCEPTION 'The schema was not loaded: % is used elsewhere, and a load drops it', v_cast
        USING DETAIL = v_detail, HINT = 'Drop what uses it, then load schema.sql again.';
    END;
  END LOOP;
END
$$;

-- The functions run as (and the helpers belong to) the tables' owner; the user management belongs
-- to the superuser that loads this file (also where an earlier version gave a part of it to the
-- tables' owner). No other function, procedure or aggregate stays in this schema: one that the
-- tables' owner made here while an earlier version gave it the schema, named like one of these
-- but taking other types of arguments, could be called in its place (by a superuser, whose rights
-- it would run with). So a load drops every routine of the schema that this file does not make
-- (the user management of earlier versions too, which took passwords, and a failing call put them
-- into the server's log with its statement); a function added to this file is named here. It drops
-- nothing else with them: where something uses such a routine (a view, a default, a generated
-- column, a trigger or an operator, anywhere in the database, but another such routine), the load
-- stops, naming what uses which, and changes nothing. Users may call the service's requests and
-- nothing else.
DO $$
DECLARE
  v_owners regprocedure[] := ARRAY[
    'zorvel_cloud.session_is_user()', 'zorvel_cloud.caller()', 'zorvel_cloud.valid_name(text)',
    'zorvel_cloud.new_change_tag()', 'zorvel_cloud.epoch(timestamptz)', 'zorvel_cloud.fetch_zones(text, text[])',
    'zorvel_cloud.modify_zones(text, text[], text[])', 'zorvel_cloud.fetch_subscriptions(text, text[])',
    'zorvel_cloud.modify_subscriptions(text, jsonb, text[])', 'zorvel_cloud.tell_subscription_removed()',
    'zorvel_cloud.modify_records(text, jsonb, jsonb)', 'zorvel_cloud.fetch_changes(text, text, text, integer)',
    'zorvel_cloud.fetch_records(text, jsonb)', 'zorvel_cloud.owner_purge_deletion_markers(interval)',
    'zorvel_cloud.owner_rows_stored(text)', 'zorvel_cloud.owner_remove_rows(text)'];
  v_superusers regprocedure[] := ARRAY[
    'zorvel_cloud.is_user(text)', 'zorvel_cloud.limit_user(text)', 'zorvel_cloud.add_user(text)',
    'zorvel_cloud.session_state()', 'zorvel_cloud.commit_trigger()', 'zorvel_cloud.added_to_tables()',
    'zorvel_cloud.owner_call_begin(regprocedure)', 'zorvel_cloud.owner_call_end(text, text)',
    'zorvel_cloud.user_rows_stored(text)', 'zorvel_cloud.remove_user_rows(text)',
    'zorvel_cloud.purge_deletion_markers(interval)', 'zorvel_cloud.remove_user_begin(text)',
    'zorvel_cloud.remove_user_end(text)', 'zorvel_cloud.remove_user(text)', 'zorvel_cloud.service_tables()'];
  v_function regprocedure;
  v_dropped boolean;
  v_used regprocedure[];
  v_detail text;
  v_details text[];
BEGIN
  -- Until none is left, or each one left is used by something that stays (a routine that another
  -- one to drop uses goes in a later round).
  LOOP
    v_dropped := false;
    v_used := '{}';
    v_details := '{}';
    FOR v_function IN
      SELECT p.oid FROM pg_proc p
       WHERE p.pronamespace = 'zorvel_cloud'::regnamespace AND p.oid <> ALL (v_owners || v_superusers)
       ORDER BY p.oid
    LOOP
      BEGIN
        EXECUTE format('DROP ROUTINE %s', v_function);
        v_dropped := true;
      EXCEPTION WHEN dependent_objects_still_exist THEN
        GET STACKED DIAGNOSTICS v_detail = PG_EXCEPTION_DETAIL;
        v_used := v_used || v_function;
        v_details := v_details || string_to_array(v_detail, chr(10));
      END;
    END LOOP;
    EXIT WHEN cardinality(v_used) = 0;
    IF NOT v_dropped THEN
      RAISE EXCEPTION 'The schema was not loaded: a load drops the routines of zorvel_cloud that schema.sql does '
                      'not make, and something uses %', array_to_string(v_used, ', ')
        USING DETAIL = (SELECT string_agg(DISTINCT d.line, chr(10)) FROM unnest(v_details) AS d(line)),
              HINT = 'Move each to a schema of your own (ALTER ROUTINE ... SET SCHEMA ...), which keeps what uses '
                     'it, or drop what uses it; then load schema.sql again.';
    END IF;
  END LOOP;
  FOREACH v_function IN ARRAY v_owners LOOP
    EXECUTE format('ALTER FUNCTION %s OWNER TO zorvel_cloud_owner', v_function);
  END LOOP;
  FOREACH v_function IN ARRAY v_superusers LOOP
    EXECUTE format('ALTER ROUTINE %s OWNER TO CURRENT_USER', v_function);
  END LOOP;
END
$$;

-- The users made before these limits existed get them too; the others are left as they are.
DO $$
BEGIN
  PERFORM zorvel_cloud.limit_user(r.rolname)
     FROM pg_auth_members m JOIN pg_roles r ON r.oid = m.member
    WHERE m.roleid = 'zorvel_cloud_user'::regrole AND r.rolcanlogin;
END
$$;

REVOKE ALL ON ALL FUNCTIONS IN SCHEMA zorvel_cloud FROM PUBLIC, zorvel_cloud_user;
REVOKE ALL ON ALL PROCEDURES IN SCHEMA zorvel_cloud FROM PUBLIC, zorvel_cloud_user;
GRANT EXECUTE ON FUNCTION
  zorvel_cloud.fetch_zones(text, text[]), zorvel_cloud.modify_zones(text, text[], text[]),
  zorvel_cloud.fetch_subscriptions(text, text[]), zorvel_cloud.modify_subscriptions(text, jsonb, text[]),
  zorvel_cloud.modify_records(text, jsonb, jsonb), zorvel_cloud.fetch_changes(text, text, text, integer),
  zorvel_cloud.fetch_records(text, jsonb), zorvel_cloud.purge_deletion_markers(interval),
  -- (what purge_deletion_markers calls for a user)
  zorvel_cloud.is_user(text), zorvel_cloud.owner_purge_deletion_markers(interval)
  TO zorvel_cloud_user;

-- What one user could learn of the others from this database's catalogs: the statistics views
-- (row counts, sizes, sessions, locks) and the functions under them, the size functions, the
-- role listings and the row estimates of pg_class. Revoked from PUBLIC (superusers keep them; the
-- server's own work does not read them through SQL). See the notes at the top for what stays.
DO $$
DECLARE
  v_name text;
  v_function regprocedure;
  v_columns text;
BEGIN
  FOR v_name IN
    SELECT c.relname FROM pg_class c
     WHERE c.relnamespace = 'pg_catalog'::regnamespace AND c.relkind = 'v'
       AND (c.relname LIKE 'pg\_stat%' OR c.relname IN ('pg_roles', 'pg_user', 'pg_group', 'pg_locks',
                                                       'pg_prepared_xacts', 'pg_backend_memory_contexts'))
  LOOP
    EXECUTE format('REVOKE ALL ON pg_catalog.%I FROM PUBLIC', v_name);
  END LOOP;
  FOR v_function IN
    SELECT p.oid FROM pg_proc p
     WHERE p.pronamespace = 'pg_catalog'::regnamespace
       AND (p.proname LIKE 'pg\_stat\_get\_%' OR p.proname LIKE 'pg\_stat\_file%'
            OR p.proname IN ('pg_relation_size', 'pg_total_relation_size', 'pg_table_size', 'pg_indexes_size',
                             'pg_database_size', 'pg_tablespace_size', 'pg_lock_status', 'pg_blocking_pids',
                             'pg_safe_snapshot_blocking_pids', 'pg_prepared_xact'))
  LOOP
    EXECUTE format('REVOKE EXECUTE ON FUNCTION %s FROM PUBLIC', v_function);
  END LOOP;
  -- pg_class stays readable but for its size columns (reltuples is a row count).
  SELECT string_agg(quote_ident(a.attname), ', ' ORDER BY a.attnum) INTO v_columns
    FROM pg_attribute a
   WHERE a.attrelid = 'pg_catalog.pg_class'::regclass AND a.attnum > 0 AND NOT a.attisdropped
     AND a.attname NOT IN ('reltuples', 'relpages', 'relallvisible');
  REVOKE SELECT ON pg_catalog.pg_class FROM PUBLIC;
  EXECUTE format('GRANT SELECT (%s) ON pg_catalog.pg_class TO PUBLIC', v_columns);
END
$$;

COMMIT;
