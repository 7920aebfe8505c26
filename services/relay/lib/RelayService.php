<?php
declare(strict_types=1);

/**
 * The relay's one endpoint: checks the action, the method and the caller's
 * credentials of a request, runs the operation of Relay that it names and
 * makes the answer, failures included. Nothing here reads PHP's
 * superglobals or writes output: api.php gives it Request::fromGlobals()
 * and sends what comes back.
 */
final class RelayService
{
    private const METHODS = ['poll' => 'POST', 'send' => 'POST', 'depart' => 'POST', 'upload' => 'POST',
        'download' => 'GET', 'filedone' => 'POST'];

    /** @param Closure(): array $config the settings, read once the request is known to be well-formed */
    public static function handle(Request $request, Closure $config): Response
    {
        try {
            return self::run($request, $config);
        } catch (RelayError $e) {
            return Response::json($e->status, encode_json(['error' => $e->getMessage()] + $e->extra), $e->headers);
        } catch (PDOException $e) {
            error_log('velmora relay: ' . $e->getMessage());
            // A locked SQLite database, a MySQL lock wait or a deadlock is worth a retry.
            $busy = in_array((string)$e->getCode(), ['40001', '40P01'], true)
                || preg_match('/database (table |schema )?is locked|database is busy|Lock wait timeout/i',
                    $e->getMessage()) === 1;
            return Response::json($busy ? 503 : 500,
                encode_json(['error' => $busy ? 'Relay database is busy, try again' : 'Relay database error']));
        } catch (Throwable $e) {
            error_log('velmora relay: ' . $e);
            return Response::json(500, encode_json(['error' => 'Relay internal error']));
        }
    }

    private static function run(Request $request, Closure $config): Response
    {
        $action = $request->text('a') ?? '';
        if (!isset(self::METHODS[$action])) {
            throw new RelayError(400, 'Unknown action');
        }
        $method = self::METHODS[$action];
        if ($request->method !== $method) {
            throw new RelayError(405, "Use $method for this action", [], ['Allow' => $method]);
        }
        $cfg = $config();
        if (!hash_equals((string)$cfg['access_key'], $request->header('X-VL-Key') ?? '')) {
            throw new RelayError(403, 'Wrong access key');
        }
        $id = $request->header('X-VL-Id') ?? '';
        if (!preg_match(VL_ID_PATTERN, $id)) {
            throw new RelayError(403, 'Missing or invalid user id');
        }
        $secret = $request->header('X-VL-Secret') ?? '';
        if ($secret === '' || strlen($secret) > VL_MAX_SECRET) {
            throw new RelayError(403, 'Missing or invalid secret');
        }

        $db = new Db($cfg);
        $meta = (new Schema($db))->meta();
        $relay = new Relay($db, self::store($db, $cfg), $cfg, $id, $request->address, $request->serverWorkers);
        $relay->authenticate($secret);
        $relay->cleanup($meta);

        switch ($action) {
            case 'poll':
                return Response::json(200, $relay->poll($request));
            case 'download':
                [$total, $held, $bytes] = $relay->download($request);
                return new Response(200, $bytes, ['Content-Type' => 'application/octet-stream',
                    'Cache-Control' => 'no-store', 'X-VL-Total' => (string)$total, 'X-VL-Avail' => (string)$held,
                    'Content-Length' => (string)strlen($bytes)]);
            case 'send':
                $result = $relay->send($request);
                break;
            case 'depart':
                $result = $relay->depart();
                break;
            case 'upload':
                $result = $relay->upload($request);
                break;
            default:
                $result = $relay->fileDone($request);
        }
        return Response::json(200, encode_json($result));
    }

    /** Where the bytes of transfers wait (file_store). */
    public static function store(Db $db, array $cfg): ByteStore
    {
        return ($cfg['file_store'] ?? 'files') === 'database'
            ? new DbChunks($db, (int)$cfg['max_buffer'])
            : new RingFiles((string)$cfg['data_dir'], $db->prefix(), (int)$cfg['max_buffer']);
    }
}
