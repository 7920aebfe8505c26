<?php
// Helpers of the relay that need no request and no database.

declare(strict_types=1);

/** The part of an address that counts as one caller: IPv4 as it is, IPv6 by its /64. */
function address_block(string $address): string
{
    $bin = @inet_pton($address);
    if ($bin === false) {
        return $address;
    }
    if (strlen($bin) === 16 && !str_starts_with($bin, "\0\0\0\0\0\0\0\0\0\0\xff\xff")) {
        return inet_ntop(substr($bin, 0, 8) . str_repeat("\0", 8)) . '/64';
    }
    return inet_ntop(substr($bin, -4));
}

/**
 * Microseconds to sleep before looking again, in a wait for the other side
 * of a transfer that began at $since: the other side's next request usually
 * comes within a few milliseconds, so the first looks come often, later ones
 * every 10 ms.
 */
function wait_step(float $since): int
{
    return microtime(true) - $since < 0.1 ? 2000 : 10000;
}

function encode_json(mixed $v): string
{
    return json_encode($v, JSON_UNESCAPED_UNICODE | JSON_UNESCAPED_SLASHES | JSON_PRESERVE_ZERO_FRACTION
        | JSON_INVALID_UTF8_SUBSTITUTE | JSON_THROW_ON_ERROR);
}

function text_member(array $body, string $name): string
{
    $v = $body[$name] ?? '';
    if (!is_string($v)) {
        return '';
    }
    // json_decode guarantees UTF-8, so this cuts whole characters.
    return preg_match('/^.{0,' . VL_MAX_TEXT . '}/su', $v, $m) ? $m[0] : '';
}

/**
 * The caller's public key from a poll body: Base64 of a 32-byte Ed25519 key,
 * kept as sent; anything else is no key. The relay only lists it; the
 * copies pin and check it.
 */
function key_member(array $body): string
{
    $v = $body['key'] ?? '';
    if (!is_string($v) || strlen($v) !== 44) {
        return '';
    }
    $raw = base64_decode($v, true);
    return $raw !== false && strlen($raw) === 32 && base64_encode($raw) === $v ? $v : '';
}

/** The settings: config.php in $dir over the defaults of config.example.php there. */
function load_config(string $dir): array
{
    $cfg = require $dir . '/config.example.php';
    if (is_file($dir . '/config.php')) {
        $own = require $dir . '/config.php';
        if (!is_array($own)) {
            throw new RuntimeException('config.php must return an array');
        }
        $cfg = array_replace($cfg, $own);
    }
    return $cfg;
}
