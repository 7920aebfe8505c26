<?php
declare(strict_types=1);

/**
 * The relay's tables: made on first use, brought up to date from an older
 * version's (VL_SCHEMA_VERSION counts the versions), by whichever request
 * comes first; requests that come at the same time may do it too.
 */
final class Schema
{
    public function __construct(private readonly Db $db)
    {
    }

    /** Returns the meta rows (name => value), making or updating the schema when needed. */
    public function meta(): array
    {
        try {
            $rows = $this->db->q('SELECT mkey, mval FROM {p}meta')->fetchAll();
        } catch (PDOException) {
            $this->createSchema();
            $rows = $this->db->q('SELECT mkey, mval FROM {p}meta')->fetchAll();
        }
        $meta = [];
        foreach ($rows as $r) {
            $meta[$r['mkey']] = (int)$r['mval'];
        }
        if (($meta['schema'] ?? 0) < VL_SCHEMA_VERSION) {
            $this->upgradeSchema($meta['schema'] ?? 0);
            $meta['schema'] = VL_SCHEMA_VERSION;
        }
        return $meta;
    }

    /** Brings the tables of an older version up to date; a request that comes at the same time may do it too. */
    private function upgradeSchema(int $from): void
    {
        if ($from < 2) {
            $id = $this->db->driver === 'mysql' ? 'VARCHAR(64) CHARACTER SET ascii COLLATE ascii_bin' : 'VARCHAR(64)';
            foreach ([
                "ALTER TABLE {p}msgs ADD COLUMN sender $id NOT NULL DEFAULT ''",
                'CREATE INDEX {p}msgs_sender ON {p}msgs (recipient, sender)',
            ] as $sql) {
                try {
                    $this->db->q($sql);
                } catch (PDOException) {
                    // Done already by another request.
                }
            }
            $this->createRates();
        }
        if ($from < 3) {
            try {
                // Where a transfer began: 0, or the offset a resumed one starts from.
                $this->db->q('ALTER TABLE {p}files ADD COLUMN began BIGINT NOT NULL DEFAULT 0');
            } catch (PDOException) {
                // Done already by another request.
            }
        }
        if ($from < 4) {
            try {
                // The public key each caller publishes with its presence.
                $this->db->q("ALTER TABLE {p}users ADD COLUMN pubkey VARCHAR(64) NOT NULL DEFAULT ''");
            } catch (PDOException) {
                // Done already by another request.
            }
        }
        $this->db->q("UPDATE {p}meta SET mval = ? WHERE mkey = 'schema' AND mval < ?", [VL_SCHEMA_VERSION, VL_SCHEMA_VERSION]);
    }

    /** Counters per address and hour (new user ids). */
    private function createRates(): void
    {
        $opts = $this->db->driver === 'mysql' ? ' ENGINE=InnoDB DEFAULT CHARSET=utf8mb4' : '';
        $this->db->q("CREATE TABLE IF NOT EXISTS {p}rates (
            rkey VARCHAR(80) NOT NULL,
            slot BIGINT NOT NULL,
            n BIGINT NOT NULL,
            PRIMARY KEY (rkey, slot))$opts");
    }

    private function createSchema(): void
    {
        $mysql = $this->db->driver === 'mysql';
        $id = $mysql ? 'VARCHAR(64) CHARACTER SET ascii COLLATE ascii_bin' : 'VARCHAR(64)';
        $text = $mysql ? 'MEDIUMTEXT' : 'TEXT';
        $blob = match ($this->db->driver) {
            'pgsql' => 'BYTEA',
            'mysql' => 'LONGBLOB',
            default => 'BLOB',
        };
        $opts = $mysql ? ' ENGINE=InnoDB DEFAULT CHARSET=utf8mb4' : '';
        if ($this->db->driver === 'sqlite') {
            $this->db->pdo->exec('PRAGMA journal_mode = WAL');
        }
        if ($this->db->driver === 'pgsql') {
            // PostgreSQL's CREATE ... IF NOT EXISTS fails when two requests
            // run it at once: the first request to come makes the tables in
            // one transaction, the others wait for it (DDL is transactional
            // there) and then find them.
            $this->db->pdo->beginTransaction();
            try {
                $this->db->q("SELECT pg_advisory_xact_lock(hashtext('velmora relay schema {p}'))");
                $this->createTables($id, $text, $blob, $opts);
                $this->db->pdo->commit();
            } catch (Throwable $e) {
                $this->db->pdo->rollBack();
                throw $e;
            }
            return;
        }
        $this->createTables($id, $text, $blob, $opts);
    }

    private function createTables(string $id, string $text, string $blob, string $opts): void
    {
        // secret_hash is '' for an id that has only received messages so
        // far; seen is the time of the last poll, 0 once departed or stale;
        // next_seq is the last "seq" given to a message for this user;
        // pubkey the Base64 public key of its presence ('' for none).
        $this->db->q("CREATE TABLE IF NOT EXISTS {p}users (
            id $id NOT NULL PRIMARY KEY,
            secret_hash VARCHAR(64) NOT NULL,
            next_seq BIGINT NOT NULL,
            last_used BIGINT NOT NULL,
            seen BIGINT NOT NULL,
            name VARCHAR(255) NOT NULL,
            host VARCHAR(255) NOT NULL,
            status INTEGER NOT NULL,
            grp VARCHAR(255) NOT NULL,
            pubkey VARCHAR(64) NOT NULL DEFAULT '')$opts");
        $this->db->q("CREATE TABLE IF NOT EXISTS {p}msgs (
            recipient $id NOT NULL,
            seq BIGINT NOT NULL,
            created BIGINT NOT NULL,
            data $text NOT NULL,
            sender $id NOT NULL DEFAULT '',
            PRIMARY KEY (recipient, seq))$opts");
        // base: the receiver's download offset (bytes before it are dropped);
        // held: the end of what was uploaded, counted from the file's start;
        // began: where the first upload started (0, or where a resume does).
        $this->db->q("CREATE TABLE IF NOT EXISTS {p}files (
            fid $id NOT NULL PRIMARY KEY,
            uploader $id NOT NULL,
            recipient $id NOT NULL,
            total BIGINT NOT NULL,
            base BIGINT NOT NULL,
            held BIGINT NOT NULL,
            done INTEGER NOT NULL,
            updated BIGINT NOT NULL,
            began BIGINT NOT NULL DEFAULT 0)$opts");
        $this->db->q("CREATE TABLE IF NOT EXISTS {p}chunks (
            fid $id NOT NULL,
            off BIGINT NOT NULL,
            len BIGINT NOT NULL,
            data $blob NOT NULL,
            PRIMARY KEY (fid, off))$opts");
        $this->db->q("CREATE TABLE IF NOT EXISTS {p}meta (
            mkey VARCHAR(32) NOT NULL PRIMARY KEY,
            mval BIGINT NOT NULL)$opts");
        $this->createRates();
        // MySQL has no CREATE INDEX IF NOT EXISTS: an index that is already
        // there fails, which is fine.
        foreach ([
            'CREATE INDEX {p}users_grp ON {p}users (grp, seen)',
            'CREATE INDEX {p}msgs_created ON {p}msgs (created)',
            'CREATE INDEX {p}files_updated ON {p}files (updated)',
            'CREATE INDEX {p}files_uploader ON {p}files (uploader)',
            'CREATE INDEX {p}msgs_sender ON {p}msgs (recipient, sender)',
        ] as $sql) {
            if ($this->db->driver === 'pgsql') {
                // A failed statement would end the transaction there.
                $this->db->q(str_replace('CREATE INDEX', 'CREATE INDEX IF NOT EXISTS', $sql));
                continue;
            }
            try {
                $this->db->q($sql);
            } catch (PDOException) {
            }
        }
        foreach (['schema' => VL_SCHEMA_VERSION, 'cleanup' => 0] as $k => $v) {
            try {
                $this->db->q('INSERT INTO {p}meta (mkey, mval) VALUES (?, ?)'
                    . ($this->db->driver === 'pgsql' ? ' ON CONFLICT DO NOTHING' : ''), [$k, $v]);
            } catch (PDOException) {
                // Another request made it first.
            }
        }
    }
}
