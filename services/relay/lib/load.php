<?php
// The relay's code, loaded by api.php (and by the tests, which call the
// operations in process). Each file holds one class or a few helpers; they
// run nothing when loaded.

declare(strict_types=1);

const VL_SCHEMA_VERSION = 4;
const VL_ID_PATTERN = '/^[A-Za-z0-9._-]{1,64}$/';
const VL_MAX_SECRET = 256;
const VL_MAX_PRESENCE_BODY = 16384;
const VL_MAX_TEXT = 100;        // characters of a name, host or group
const VL_MAX_PEERS = 1000;      // users listed per poll
const VL_MIN_ROOM = 65536;      // an upload that waits for room wants at least this much
const VL_RING_MAGIC = "VLRING1\n";
const VL_RING_HEADER = 16;      // magic and the ring's size (64-bit, big-endian)

require_once __DIR__ . '/functions.php';
require_once __DIR__ . '/RelayError.php';
require_once __DIR__ . '/Request.php';
require_once __DIR__ . '/Response.php';
require_once __DIR__ . '/Blob.php';
require_once __DIR__ . '/Db.php';
require_once __DIR__ . '/Schema.php';
require_once __DIR__ . '/ByteStore.php';
require_once __DIR__ . '/RingFiles.php';
require_once __DIR__ . '/DbChunks.php';
require_once __DIR__ . '/WaitSlots.php';
require_once __DIR__ . '/Relay.php';
require_once __DIR__ . '/RelayService.php';
