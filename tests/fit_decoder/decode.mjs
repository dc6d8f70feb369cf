// Decodes a FIT file with the official FIT SDK and prints, as JSON, what the
// tests check of it: whether it is a FIT file and passes the integrity check,
// the decoder's errors, the number of messages of each kind, the
// messages of an activity, each record's developer field `angle` by its name,
// and the order the records and events came in.
//   node decode.mjs FILE
import { Decoder, Stream } from '@garmin/fitsdk';
import { readFileSync } from 'node:fs';

const bytes = readFileSync(process.argv[2]);
const decoder = new Decoder(Stream.fromBuffer(bytes));
const isFIT = decoder.isFIT();
const integrity = decoder.checkIntegrity();
const order = [];
const kinds = { 20: 'record', 21: 'event' };
const { messages, errors } = decoder.read({
    mesgListener: (number, message) => {
        if (kinds[number] !== undefined)
            order.push({ kind: kinds[number], timestamp: message.timestamp });
    },
});
// The same file with the profile's numbers in place of their names: sport 31, say.
const raw = new Decoder(Stream.fromBuffer(bytes)).read({ convertTypesToStrings: false }).messages;

const descriptions = messages.fieldDescriptionMesgs ?? [];
const angle = descriptions.find((description) => description.fieldName === 'angle');
const counts = Object.fromEntries(Object.entries(messages).map(([kind, list]) => [kind, list.length]));

console.log(JSON.stringify({
    isFIT,
    integrity,
    errors: errors.map(String),
    counts,
    fileIds: messages.fileIdMesgs ?? [],
    fieldDescriptions: descriptions,
    events: messages.eventMesgs ?? [],
    records: (messages.recordMesgs ?? []).map(({ developerFields, ...record }) => ({
        ...record,
        angle: angle === undefined ? undefined : developerFields?.[angle.key],
    })),
    laps: messages.lapMesgs ?? [],
    sessions: messages.sessionMesgs ?? [],
    rawSessions: raw.sessionMesgs ?? [],
    activities: messages.activityMesgs ?? [],
    order,
}));
