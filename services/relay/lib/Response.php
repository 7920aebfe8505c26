<?php
declare(strict_types=1);

/** An answer of the relay: status, headers (name => value) and body, sent as it is. */
final class Response
{
    public function __construct(public readonly int $status, public readonly string $body,
        public readonly array $headers = [])
    {
    }

    /** A JSON answer; $json is the encoded text. */
    public static function json(int $status, string $json, array $headers = []): self
    {
        return new self($status, $json, $headers + ['Content-Type' => 'application/json',
            'Cache-Control' => 'no-store', 'Content-Length' => (string)strlen($json)]);
    }

    /** The decoded JSON body (for callers in process). */
    public function decoded(): mixed
    {
        return json_decode($this->body, true);
    }

    public function send(): void
    {
        http_response_code($this->status);
        foreach ($this->headers as $name => $value) {
            header("$name: $value");
        }
        echo $this->body;
    }
}
