<?php
declare(strict_types=1);

/**
 * One request to the relay as the operations see it: method, query
 * parameters, headers, body, the caller's address and what the server
 * running it tells. fromGlobals() makes it of PHP's superglobals; tests
 * make their own.
 */
final class Request
{
    /** @var array<string, string> by the name as PHP's $_SERVER spells it (X-VL-Id: X_VL_ID) */
    private readonly array $headers;
    /** @var string|Closure(int): string the body, or a reader of at most that many bytes of it */
    private readonly string|Closure $body;
    /** The length the request declared for its body (Content-Length). */
    private readonly int $declared;

    /**
     * @param array<string, mixed> $query the query's parameters, as in $_GET
     * @param array<string, string> $headers name => value
     * @param ?int $declared the declared body length; by default that of a string $body
     * @param ?int $serverWorkers the workers of `php -S` (PHP_CLI_SERVER_WORKERS), null under any other server
     */
    public function __construct(public readonly string $method, public readonly array $query = [],
        array $headers = [], string|Closure $body = '', ?int $declared = null,
        public readonly string $address = '', public readonly ?int $serverWorkers = null)
    {
        $named = [];
        foreach ($headers as $name => $value) {
            $named[self::key((string)$name)] = $value;
        }
        $this->headers = $named;
        $this->body = $body;
        $this->declared = $declared ?? (is_string($body) ? strlen($body) : 0);
    }

    /** The request PHP is serving now. */
    public static function fromGlobals(): self
    {
        $headers = [];
        foreach ($_SERVER as $name => $value) {
            if (is_string($name) && str_starts_with($name, 'HTTP_') && is_string($value)) {
                $headers[substr($name, 5)] = $value;
            }
        }
        return new self((string)($_SERVER['REQUEST_METHOD'] ?? ''), $_GET, $headers,
            fn (int $limit): string => (string)file_get_contents('php://input', false, null, 0, $limit),
            (int)($_SERVER['CONTENT_LENGTH'] ?? 0), (string)($_SERVER['REMOTE_ADDR'] ?? ''),
            PHP_SAPI === 'cli-server' ? (int)getenv('PHP_CLI_SERVER_WORKERS') : null);
    }

    private static function key(string $name): string
    {
        return strtoupper(str_replace('-', '_', $name));
    }

    public function header(string $name): ?string
    {
        $v = $this->headers[self::key($name)] ?? null;
        return is_string($v) ? $v : null;
    }

    /** Whether the query names the parameter at all. */
    public function has(string $name): bool
    {
        return isset($this->query[$name]);
    }

    /** A text parameter, or null when it is missing or not a text. */
    public function text(string $name): ?string
    {
        $v = $this->query[$name] ?? null;
        return is_string($v) ? $v : null;
    }

    /** A user or transfer id of the query, refused with 400 when missing or malformed. */
    public function id(string $name): string
    {
        $v = $this->query[$name] ?? null;
        if (!is_string($v) || !preg_match(VL_ID_PATTERN, $v)) {
            throw new RelayError(400, "Missing or invalid \"$name\"");
        }
        return $v;
    }

    /** A count or offset of the query (digits only), refused with 400 when missing or malformed. */
    public function int(string $name): int
    {
        $v = $this->query[$name] ?? null;
        if (!is_string($v) || !preg_match('/^[0-9]{1,18}$/', $v)) {
            throw new RelayError(400, "Missing or invalid \"$name\"");
        }
        return (int)$v;
    }

    /** The body, refused with 413 beyond $max bytes. */
    public function body(int $max): string
    {
        if ($this->declared > $max) {
            throw new RelayError(413, "Request body larger than $max bytes");
        }
        $body = is_string($this->body) ? substr($this->body, 0, $max + 1) : (string)($this->body)($max + 1);
        if (strlen($body) > $max) {
            throw new RelayError(413, "Request body larger than $max bytes");
        }
        if ($this->declared > 0 && $body === '') {
            // PHP drops bodies above its post_max_size.
            throw new RelayError(413, 'Request body larger than the server accepts (post_max_size)');
        }
        return $body;
    }

    /** The JSON object of the body: an array when $assoc, else a stdClass. */
    public function json(int $max, bool $assoc): array|stdClass
    {
        $raw = $this->body($max);
        try {
            $v = json_decode($raw === '' ? '{}' : $raw, $assoc, 64, JSON_THROW_ON_ERROR);
        } catch (JsonException) {
            throw new RelayError(400, 'The body is not valid JSON');
        }
        if ($assoc ? !is_array($v) || array_is_list($v) && $v !== [] : !$v instanceof stdClass) {
            throw new RelayError(400, 'The body is not a JSON object');
        }
        return $v;
    }
}
