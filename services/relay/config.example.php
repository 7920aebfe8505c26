<?php
// Settings of the Velmora relay service.
//
// Copy this file to config.php beside api.php and change what you need:
// api.php reads config.php when it exists and takes every setting that
// config.php leaves out from this file. Without a config.php the values
// below are used as they are.

return [
    // The access key that every copy of the program must send (the "Relay
    // key" in its settings), compared exactly. An empty key here means that
    // callers must send an empty key: the relay is then open to anyone who
    // knows its address, and only the per-user secrets keep users apart.
    // Set a long random key for any relay that is reachable from outside,
    // for example the output of: php -r 'echo bin2hex(random_bytes(24));'
    'access_key' => '',

    // The database. SQLite by default: one file in the folder data/ beside
    // this file, which is created on first use. Better still, point it at a
    // folder outside the web root, e.g. 'sqlite:/var/lib/velmora-relay/relay.sqlite'.
    // The web server's user must be able to write both the file and its folder.
    //
    // When several web servers serve the same relay, give them one shared
    // database instead, with the same settings on every server:
    //   'dsn' => 'mysql:host=db.example.net;dbname=velmora;charset=utf8mb4',
    //   'dsn' => 'pgsql:host=db.example.net;dbname=velmora',
    // and the database user's name and password below. The tables are made
    // on first use; the user needs CREATE, SELECT, INSERT, UPDATE, DELETE.
    'dsn' => 'sqlite:' . __DIR__ . '/data/relay.sqlite',
    'db_user' => null,
    'db_password' => null,
    // MySQL and PostgreSQL: keep one connection open per PHP worker.
    'db_persistent' => true,
    // Put in front of every table name (letters, digits, "_"), so that
    // several relays can share one database.
    'table_prefix' => 'vl_',
    // How long (ms) a request waits for a database that another request
    // has locked before it gives up with 503 (SQLite only).
    'busy_timeout_ms' => 3000,

    // Messages.
    'max_message' => 65536,        // bytes of one "send" request body
    'max_pending' => 1000,         // undelivered messages kept per recipient
    'max_pending_per_sender' => 200, // of those, from one sender (429 beyond; 0: no limit)
    'poll_max_msgs' => 100,        // messages handed out per poll
    'poll_max_bytes' => 2097152,   // bytes of messages handed out per poll
    'peer_window' => 30,           // seconds: users polled within it are listed
    // A poll that asks for it ("wait") and finds no message is held until
    // one arrives, at most this many seconds (0: never held).
    'max_poll_wait' => 5,
    // Held polls at once over all requests that share data_dir; each keeps a
    // PHP worker busy, so keep this and max_waiting_transfers (below)
    // together well below the workers there are (php-fpm's pm.max_children).
    // 0: no poll is held.
    'max_waiting_polls' => 8,

    // Files. The relay holds only the bytes between what the receiver has
    // downloaded and what the sender has uploaded.
    'max_chunk' => 4194304,        // bytes of one upload request, announced in every poll answer
                                   // (older copies of the program send 256 KiB)
    'max_download' => 8388608,     // bytes of one download answer
    'max_buffer' => 16777216,      // bytes held per transfer ahead of the receiver
    'upload_wait' => 4,            // seconds an upload waits for the receiver to make room
    'upload_ahead' => 2,           // chunks past what is held that an upload (ahead=1) may start at,
                                   // waiting for the ones before it; announced in poll answers (0: none)
    'download_wait' => 2,          // seconds a download waits for new bytes before answering empty
    // Downloads and uploads that wait (download_wait, upload_wait, and the
    // uploads sent ahead) keep a PHP worker busy each, as held polls do:
    // only so many wait at once over all requests that share data_dir, and
    // of those only so many of one user. The others are answered at once (a
    // download with what is there, an upload with what fits, or 429 when
    // nothing does) and the program asks again a moment later. Held polls
    // and these together are the workers that waiting can take: keep
    // max_waiting_polls + max_waiting_transfers well below php-fpm's
    // pm.max_children, so that the rest serve the quick requests.
    // 0: nothing waits.
    'max_waiting_transfers' => 24,
    'max_waiting_transfers_per_user' => 4,
    'max_transfers' => 16,         // unfinished uploads per user at once
    'max_stored_per_sender' => 67108864, // bytes all unfinished uploads of one user hold at once (429 beyond; 0: no limit)
    // Where the bytes wait: 'files', one ring file of max_buffer bytes per
    // transfer in data_dir (fastest; several servers need one shared
    // folder for it, e.g. NFS), or 'database', rows of the database above
    // (several servers on one database need nothing more).
    'file_store' => 'files',
    'data_dir' => __DIR__ . '/data/files',

    // New user ids registered per hour from one address (IPv6: per /64), 0
    // for no limit. Many users behind one NAT address share it.
    'max_new_ids_per_hour' => 60,

    // Expiry, in seconds; checked every cleanup_interval seconds by whichever
    // request comes then.
    'user_expiry' => 600,          // presence of a user who stopped polling
    'message_expiry' => 604800,    // undelivered messages (7 days)
    'file_expiry' => 3600,         // file data without upload or download
    'identity_expiry' => 2592000,  // a user id and its secret, once unused and without messages (30 days)
    'cleanup_interval' => 60,
];
