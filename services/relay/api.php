<?php
// Velmora relay: the web service through which copies of the program that
// are not on one local network reach each other. Every copy polls it; it
// keeps presence per group, stores messages for their recipients and holds
// file data between an uploading and a downloading copy.
//
// One endpoint: api.php?a=ACTION[&...]. Every request carries the headers
// X-VL-Key (the relay's access key), X-VL-Id (the caller's user id) and
// X-VL-Secret (the caller's secret, bound to the id the first time the id is
// seen). Answers are JSON objects, failures {"error": "..."}; only download
// answers carry raw bytes.
//
// Storage: PDO for users, messages and the state of transfers. SQLite by
// default; MySQL and PostgreSQL work with the same queries (only the column
// types of the schema differ). File bytes live in one ring file per transfer
// in the data folder, or in the database (file_store). Settings: config.php
// beside this file, over the defaults in config.example.php.
//
// This file only hands the request to the code in lib/ (RelayService and
// the classes it uses) and sends the answer; deploy the folder as a whole.

declare(strict_types=1);

require __DIR__ . '/lib/load.php';

RelayService::handle(Request::fromGlobals(), fn (): array => load_config(__DIR__))->send();
