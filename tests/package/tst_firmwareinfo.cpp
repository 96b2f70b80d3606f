/*
 * Checks how the JSON manifest of a firmware package becomes a list of supported models and a plan
 * of version and file for each component of one device, and how planned versions are compared with
 * installed ones. The helpers build a manifest and the matching package files from one prefix, so
 * the prefix of a planned file tells which part of the manifest was chosen. Package files have to
 * be in entries before parsing or planning, because both look them up there. Planning receives the
 * manifest bytes itself and does not depend on an earlier parse. Everything is held in memory; no
 * device or package file is needed.
 */
#include <QtTest>

#include "firmwareinfo.h"

namespace {

// The default content is not empty because the lookup passes over entries without data; an empty
// default would make each of these files count as missing.
PackageEntry file(const QString &name, const QByteArray &data = QByteArray("image"))
{
    PackageEntry e;
    e.name = name;
    e.data = data;
    return e;
}

// arg() replaces every %1, so one call names all seven files. The loader has a file but no
// version, and the versions differ in their number of parts, so a mix-up between components shows
// in the comparisons.
QByteArray revisionObject(const QString &prefix)
{
    // Every component, with files named after the prefix.
    return QStringLiteral(R"({
        "xmega": {"version": "1.7", "filename": "%1-xm.bin"},
        "fpga": {"version": "2.2.1", "filename": "%1-fp.bin"},
        "fx3": {"version": "3.0.0", "filename": "%1-fx.bin"},
        "amimonapp": {"version": "4.1.2", "filename": "%1-ap.bin"},
        "amimonmac": {"version": "5.0.1.3", "filename": "%1-ma.bin"},
        "amimonstorage": {"version": "6", "filename": "%1-st.bin"},
        "amimonappupgradestorage": {"filename": "%1-loader.txt"}})").arg(prefix).toUtf8();
}

// The order matters to callers: planKeepsUntouchedFields removes index 1 as the fpga file, and
// automaticSelection removes the last entry as the loader.
QList<PackageEntry> filesFor(const QString &prefix)
{
    QList<PackageEntry> list;
    for (const char *suffix : {"-xm.bin", "-fp.bin", "-fx.bin", "-ap.bin", "-ma.bin", "-st.bin", "-loader.txt"})
        list.append(file(prefix + QLatin1String(suffix)));
    return list;
}

// models is raw JSON text, one or more members without outer braces, placed at the top level
// beside the package fields. The comma is added only when there is such text, since a trailing
// comma would make the manifest unparsable.
QByteArray manifest(const QByteArray &models, const QByteArray &type = "upgrade")
{
    return "{\"packagetype\": \"" + type + "\", \"packageversion\": \"9.1\", \"packagedescription\": \"<b>notes</b>\""
           + (models.isEmpty() ? QByteArray() : ", " + models) + "}";
}

} // namespace

class TestFirmwareInfo : public QObject
{
    Q_OBJECT

private slots:
    void packageType_data();
    void packageType();
    void revisionKeys_data();
    void revisionKeys();
    void rangeTexts_data();
    void rangeTexts();
    void componentTexts_data();
    void componentTexts();
    void supportedIdsOnly();
    void plan_data();
    void plan();
    void planKeepsUntouchedFields();
    void upToDate_data();
    void upToDate();
    void automaticSelection_data();
    void automaticSelection();
    void findEntry();
};

void TestFirmwareInfo::packageType_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("accepted");
    // The type is compared without regard to case but as a whole word: "UPGRADE" passes, "update"
    // does not.
    QTest::newRow("upgrade") << manifest("") << true;
    QTest::newRow("UPGRADE") << manifest("", "UPGRADE") << true;
    QTest::newRow("Upgrade") << manifest("", "Upgrade") << true;
    QTest::newRow("update") << manifest("", "update") << false;
    QTest::newRow("missing") << QByteArray("{\"packageversion\": \"1\"}") << false;
    QTest::newRow("number") << QByteArray("{\"packagetype\": 5}") << false;
    // The closing brace is missing. The wanted field could be read before the error, yet the
    // manifest is refused as a whole.
    QTest::newRow("unparsable") << QByteArray("{\"packagetype\": \"upgrade\"") << false;
    QTest::newRow("array") << QByteArray("[\"upgrade\"]") << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void TestFirmwareInfo::packageType()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, accepted);
    FirmwareInfo info;
    // An entry from before must be gone after the call, also when the manifest is refused;
    // otherwise the models of an earlier package would appear to belong to this one.
    info.supportList.append(ModelSupport());
    QCOMPARE(info.parsePackageManifest(json), accepted);
    QVERIFY(info.supportList.isEmpty());
    // A refused manifest hands on no texts, even if it has them: the "missing" row carries
    // packageversion "1" and the version must still be empty.
    QCOMPARE(info.packageVersion, accepted ? QStringLiteral("9.1") : QString());
    QCOMPARE(info.packageDescription, accepted ? QStringLiteral("<b>notes</b>") : QString());
}

void TestFirmwareInfo::revisionKeys_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<int>("first"); // -1: ignored key
    QTest::addColumn<int>("last");
    // Letters count from A = 1 to Z = 26 in either case, and "@", the character before A, is 0. A
    // key is one such character or three, of which the middle one is free: "A_D" is 1 to 4.
    QTest::newRow("B") << QByteArray("B") << 2 << 2;
    QTest::newRow("b") << QByteArray("b") << 2 << 2;
    QTest::newRow("@") << QByteArray("@") << 0 << 0;
    QTest::newRow("@-Z") << QByteArray("@-Z") << 0 << 26;
    QTest::newRow("a-d") << QByteArray("a-d") << 1 << 4;
    QTest::newRow("A_D any middle") << QByteArray("A_D") << 1 << 4;
    // A reversed range is kept in the list as written, 3 to 1, but matches no revision.
    QTest::newRow("C-A") << QByteArray("C-A") << 3 << 1;
    // Ignored keys: lengths 2 and 4, then "[" and "`", the neighbours just after Z and just before
    // a in ASCII, then digits, which have the right length but are not revision letters.
    QTest::newRow("AB") << QByteArray("AB") << -1 << -1;
    QTest::newRow("A--D") << QByteArray("A--D") << -1 << -1;
    QTest::newRow("[") << QByteArray("[") << -1 << -1;
    QTest::newRow("`") << QByteArray("`") << -1 << -1;
    QTest::newRow("1-3") << QByteArray("1-3") << -1 << -1;
    QTest::newRow("empty") << QByteArray("") << -1 << -1;
}

void TestFirmwareInfo::revisionKeys()
{
    QFETCH(QByteArray, key);
    QFETCH(int, first);
    QFETCH(int, last);
    FirmwareInfo info;
    info.entries = filesFor(QStringLiteral("p"));
    const QByteArray json = manifest("\"1231\": {\"" + key + "\": " + revisionObject(QStringLiteral("p")) + "}");
    QVERIFY(info.parsePackageManifest(json));
    // A key that cannot be read drops only its own entry; the manifest itself is still accepted.
    if (first < 0) {
        QVERIFY(info.supportList.isEmpty());
        return;
    }
    QCOMPARE(info.supportList.size(), 1);
    QCOMPARE(info.supportList[0].modelId, 1231);
    QCOMPARE(int(info.supportList[0].firstRevision), first);
    QCOMPARE(int(info.supportList[0].lastRevision), last);
    // Runs past 26 to cover revisions beyond Z. For "a-d" the values 1 to 4 are inside; for "C-A"
    // the condition 3 <= r <= 1 holds for none.
    for (int r = 0; r < 30; ++r) {
        const bool inside = first <= r && r <= last;
        QCOMPARE(info.isDeviceSupported(1231, uint8_t(r)), inside);
        QVERIFY(!info.isDeviceSupported(1232, uint8_t(r)));
        // Needed in each round: planning leaves the fields alone when no revision matches, so the
        // "1.7" from the round before would pass for a plan of this one.
        info.clearPlan();
        info.planComponents(json, 1231, uint8_t(r));
        // The list and the plan are checked against the same range, so a revision shown as
        // supported is also one that gets files.
        QCOMPARE(info.component(FirmwareComponent::Controller).plannedVersion,
                 inside ? QStringLiteral("1.7") : QString());
    }
}

void TestFirmwareInfo::rangeTexts_data()
{
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("last");
    QTest::addColumn<QString>("text");
    // 0 and 26 are the ends of the scale and get words of their own: both together mean all
    // revisions, 0 alone below means "up to", 26 alone above means "and above". Equal ends are a
    // single revision, where 0 is called the first. Other numbers become letters, 3 giving C, and
    // a reversed pair is printed in the order given.
    QTest::newRow("first rev") << 0 << 0 << " [ 1st rev ]";
    QTest::newRow("one rev") << 3 << 3 << " [ rev. C ]";
    QTest::newRow("all") << 0 << 26 << " [ for all revs ]";
    QTest::newRow("up to") << 0 << 4 << " [ all revs up to D ]";
    QTest::newRow("and above") << 2 << 26 << " [ revs B and above ]";
    QTest::newRow("between") << 2 << 5 << " [ revs. B to E ]";
    QTest::newRow("reversed") << 3 << 1 << " [ revs. C to A ]";
}

void TestFirmwareInfo::rangeTexts()
{
    QFETCH(int, first);
    QFETCH(int, last);
    QFETCH(QString, text);
    QCOMPARE(supportRangeText(uint8_t(first), uint8_t(last)), text);
    ModelSupport s;
    s.modelId = 1231;
    s.firstRevision = uint8_t(first);
    s.lastRevision = uint8_t(last);
    // The full text is the model's name followed directly by the range text, whose leading space
    // separates the two.
    QCOMPARE(supportText(s), QStringLiteral("LARK HDMI TX") + text);
}

void TestFirmwareInfo::componentTexts_data()
{
    // The first column lists the endings of the files left out of the package. A version stays
    // listed when its file is absent and only gains a note. The loader has no line of its own; its
    // absence is noted on Radio 1, after that component's own note if both files are missing.
    QTest::addColumn<QStringList>("missing");
    QTest::addColumn<QStringList>("texts");
    QTest::newRow("all present") << QStringList()
        << QStringList{"( Controller: 1.7 )", "( Video Processor: 2.2.1 )", "( USB Driver: 3.0.0 )",
                       "( Radio 1: 4.1.2 )", "( Radio 2: 5.0.1.3 )", "( Storage: 6 )"};
    QTest::newRow("no files") << QStringList{"-xm.bin", "-fp.bin", "-fx.bin", "-ap.bin", "-ma.bin", "-st.bin", "-loader.txt"}
        << QStringList{"( Controller: 1.7 - No File! )", "( Video Processor: 2.2.1 - No File! )",
                       "( USB Driver: 3.0.0 - No File! )", "( Radio 1: 4.1.2 - No File! No Storage File! )",
                       "( Radio 2: 5.0.1.3 - No File! )", "( Storage: 6 - No File! )"};
    QTest::newRow("loader only") << QStringList{"-loader.txt"}
        << QStringList{"( Controller: 1.7 )", "( Video Processor: 2.2.1 )", "( USB Driver: 3.0.0 )",
                       "( Radio 1: 4.1.2 No Storage File! )", "( Radio 2: 5.0.1.3 )", "( Storage: 6 )"};
}

void TestFirmwareInfo::componentTexts()
{
    QFETCH(QStringList, missing);
    QFETCH(QStringList, texts);
    FirmwareInfo info;
    for (const PackageEntry &e : filesFor(QStringLiteral("p"))) {
        bool skip = false;
        for (const QString &m : missing)
            skip = skip || e.name.endsWith(m);
        if (!skip)
            info.entries.append(e);
    }
    QVERIFY(info.parsePackageManifest(manifest("\"1232\": {\"A-Z\": " + revisionObject(QStringLiteral("p")) + "}")));
    QCOMPARE(info.supportList.size(), 1);
    QCOMPARE(info.supportList[0].componentTexts, texts);

    // Components without a version, or of the wrong type, are not listed.
    QVERIFY(info.parsePackageManifest(manifest(
        R"("1232": {"A": {"xmega": {"filename": "p-xm.bin"}, "fpga": {"version": 2, "filename": "p-fp.bin"},
                    "amimonapp": "4.1"}})")));
    // The second parse replaces the list instead of adding to it. The model and its revision stay
    // listed though no component qualifies: xmega has no version, the fpga version is a number and
    // amimonapp is not an object.
    QCOMPARE(info.supportList.size(), 1);
    QVERIFY(info.supportList[0].componentTexts.isEmpty());
}

void TestFirmwareInfo::supportedIdsOnly()
{
    FirmwareInfo info;
    info.entries = filesFor(QStringLiteral("p"));
    // The empty object under "A" still counts as a supported revision; an entry needs a valid key
    // and an object, not components.
    const QByteArray rev = "{\"B-Z\": " + revisionObject(QStringLiteral("p")) + ", \"A\": {}}";
    const QByteArray json = manifest("\"1231,9999\": " + rev + ", \"abc\": " + rev + ", \"1263,x\": " + rev
                                     + ", \"1268\": null, \"1269\": 5");
    QVERIFY(info.parsePackageManifest(json));
    // Key order "1231,9999" < "1263,x"; revisions "A" < "B-Z"; 1269's value is no object.
    QCOMPARE(info.supportList.size(), 4);
    // Model, first and last revision of each entry. The two accepted ids times the two revision
    // keys make four; 9999, "abc" and "x" are dropped without affecting the other ids of their
    // key.
    const int expected[4][3] = {{1231, 1, 1}, {1231, 2, 26}, {1263, 1, 1}, {1263, 2, 26}};
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(info.supportList[i].modelId, expected[i][0]);
        QCOMPARE(int(info.supportList[i].firstRevision), expected[i][1]);
        QCOMPARE(int(info.supportList[i].lastRevision), expected[i][2]);
    }
    QCOMPARE(supportText(info.supportList[1]), QStringLiteral("LARK HDMI TX [ revs B and above ]"));
    QVERIFY(!info.isDeviceSupported(9999, 2));
    QVERIFY(!info.isDeviceSupported(1268, 2));

    // Planning goes by the ids written in the manifest, not by the support list: 9999 was refused
    // just above, yet revision 3 falls into "B-Z" and gets its plan.
    info.planComponents(json, 9999, 3);
    QCOMPARE(info.component(FirmwareComponent::Radio1).plannedVersion, QStringLiteral("4.1.2"));
}

void TestFirmwareInfo::plan_data()
{
    QTest::addColumn<QByteArray>("models");
    QTest::addColumn<int>("model");
    QTest::addColumn<int>("revision");
    QTest::addColumn<QString>("prefix"); // of the planned files; empty: nothing planned
    const QByteArray a = revisionObject(QStringLiteral("a")), b = revisionObject(QStringLiteral("b"));
    // QJsonObject keeps its keys sorted, so "1231" comes before "1231,1232". Both name model 1231
    // and the first one is used.
    QTest::newRow("single key first in order") << "\"1231\": {\"A-Z\": " + a + "}, \"1231,1232\": {\"A-Z\": " + b + "}"
                                               << 1231 << 1 << "a";
    QTest::newRow("second part of a key") << "\"1231\": {\"A-Z\": " + a + "}, \"1231,1232\": {\"A-Z\": " + b + "}"
                                          << 1232 << 1 << "b";
    // The search stops at the first object that names the model. "1231" offers only revision C, so
    // revision 1 gets nothing, although the later key would cover it. A null value, as in the next
    // row, does not stop the search.
    QTest::newRow("first key used even without a revision")
        << "\"1231\": {\"C\": " + a + "}, \"1231,1232\": {\"A-Z\": " + b + "}" << 1231 << 1 << "";
    QTest::newRow("null key skipped") << "\"1231\": null, \"1231,1232\": {\"A-Z\": " + b + "}" << 1231 << 1 << "b";
    // Sorting puts upper case before lower case, so "A-C" is tried before "b" although it is
    // written second. Revision 2 fits both and gets the files of a.
    QTest::newRow("first revision key in order") << "\"1231\": {\"b\": " + b + ", \"A-C\": " + a + "}"
                                                 << 1231 << 2 << "a";
    QTest::newRow("lower-case single key") << "\"1231\": {\"b\": " + b + "}" << 1231 << 2 << "b";
    QTest::newRow("revision 0 under @") << "\"1231\": {\"@\": " + a + "}" << 1231 << 0 << "a";
    QTest::newRow("reversed range") << "\"1231\": {\"C-A\": " + a + "}" << 1231 << 2 << "";
    // "@-Z" covers 0 to 26, so 27 is the first revision outside the widest range a key can
    // express.
    QTest::newRow("revision 27") << "\"1231\": {\"@-Z\": " + a + "}" << 1231 << 27 << "";
    QTest::newRow("other model") << "\"1231\": {\"A-Z\": " + a + "}" << 1263 << 1 << "";
}

void TestFirmwareInfo::plan()
{
    QFETCH(QByteArray, models);
    QFETCH(int, model);
    QFETCH(int, revision);
    QFETCH(QString, prefix);
    FirmwareInfo info;
    // The files of both prefixes are present, so a wrong choice shows as a wrong name and cannot
    // be hidden by a missing file.
    info.entries = filesFor(QStringLiteral("a")) + filesFor(QStringLiteral("b"));
    info.planComponents(manifest(models), model, uint8_t(revision));
    const QString p = prefix.isEmpty() ? QString() : prefix;
    auto planned = [&](FirmwareComponent c) { return info.component(c).plannedFile; };
    // Prefix "b" with "-xm.bin" gives "b-xm.bin". Without a prefix each of the seven names must be
    // empty, so a partly filled plan fails as well.
    auto expect = [&](const char *suffix) { return p.isEmpty() ? QString() : p + QLatin1String(suffix); };
    QCOMPARE(planned(FirmwareComponent::Controller), expect("-xm.bin"));
    QCOMPARE(planned(FirmwareComponent::VideoProcessor), expect("-fp.bin"));
    QCOMPARE(planned(FirmwareComponent::UsbDriver), expect("-fx.bin"));
    QCOMPARE(planned(FirmwareComponent::Radio1), expect("-ap.bin"));
    QCOMPARE(planned(FirmwareComponent::Radio2), expect("-ma.bin"));
    QCOMPARE(planned(FirmwareComponent::Storage), expect("-st.bin"));
    QCOMPARE(planned(FirmwareComponent::Radio1Loader), expect("-loader.txt"));
    QCOMPARE(info.component(FirmwareComponent::Radio2).plannedVersion, p.isEmpty() ? QString() : QStringLiteral("5.0.1.3"));
}

void TestFirmwareInfo::planKeepsUntouchedFields()
{
    FirmwareInfo info;
    info.entries = filesFor(QStringLiteral("a"));
    info.entries.removeAt(1); // no a-fp.bin
    info.entries.append(file(QStringLiteral("a-fx.bin"))); // duplicate name is harmless
    // Old values in each component make the difference visible between a field left alone, a field
    // cleared and a field newly set.
    for (ComponentPlan &c : info.components) {
        c.plannedVersion = QStringLiteral("old");
        c.plannedFile = QStringLiteral("old.bin");
    }
    const QByteArray json = manifest("\"1231\": {\"A\": " + revisionObject(QStringLiteral("a")) + "}");
    // Key "A" is revision 1 only. Without a match the old plan stays in place, so callers that
    // want a fresh result have to call clearPlan() first.
    info.planComponents(json, 1231, 2); // no revision matches
    QCOMPARE(info.component(FirmwareComponent::Storage).plannedVersion, QStringLiteral("old"));
    info.planComponents(json, 1231, 1);
    QCOMPARE(info.component(FirmwareComponent::Controller).plannedVersion, QStringLiteral("1.7"));
    // A file missing from the package clears version and file name.
    QCOMPARE(info.component(FirmwareComponent::VideoProcessor).plannedVersion, QString());
    QCOMPARE(info.component(FirmwareComponent::VideoProcessor).plannedFile, QString());
    // The manifest gives the loader no version, so planning clears the old one but sets the file.
    // Whether a loader is planned therefore shows in its file name and not in its version.
    QCOMPARE(info.component(FirmwareComponent::Radio1Loader).plannedVersion, QString());
    QCOMPARE(info.component(FirmwareComponent::Radio1Loader).plannedFile, QStringLiteral("a-loader.txt"));

    info.clearForPackageLoad();
    // clearForPackageLoad() is weaker than clearPlan(): the Controller loses its planned version
    // but keeps its file name, and the loader below keeps even its version. clearPlan() at the end
    // empties both fields of each component.
    QCOMPARE(info.component(FirmwareComponent::Controller).plannedVersion, QString());
    QCOMPARE(info.component(FirmwareComponent::Controller).plannedFile, QStringLiteral("a-xm.bin"));
    info.component(FirmwareComponent::Radio1Loader).plannedVersion = QStringLiteral("kept");
    info.clearForPackageLoad();
    QCOMPARE(info.component(FirmwareComponent::Radio1Loader).plannedVersion, QStringLiteral("kept"));
    info.clearPlan();
    for (const ComponentPlan &c : info.components)
        QVERIFY(c.plannedVersion.isEmpty() && c.plannedFile.isEmpty());
}

void TestFirmwareInfo::upToDate_data()
{
    QTest::addColumn<int>("component");
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("planned");
    QTest::addColumn<bool>("upToDate");
    const int xm = int(FirmwareComponent::Controller), ma = int(FirmwareComponent::Radio2);
    QTest::newRow("controller equal") << xm << "1.7" << "1.7" << true;
    // Versions are compared as text. Read as numbers 1.10 and 1.1 would be equal; as text they
    // differ, so an update is due.
    QTest::newRow("controller text not number") << xm << "1.10" << "1.1" << false;
    QTest::newRow("video placeholder") << int(FirmwareComponent::VideoProcessor) << "Not programmed" << "Not programmed" << true;
    QTest::newRow("radio 1 unknown") << int(FirmwareComponent::Radio1) << "Unknown" << "4.1.2" << false;
    // An unknown installed version counts as up to date for Radio 2 but not for Radio 1 in the row
    // above.
    QTest::newRow("radio 2 unknown") << ma << "Unknown" << "2.0.1" << true;
    QTest::newRow("radio 2 short planned") << ma << "2.0.1.7" << "2.0" << true;
    QTest::newRow("radio 2 three of four") << ma << "2.0.1.7" << "2.0.1" << true;
    QTest::newRow("radio 2 fourth differs") << ma << "2.0.1.7" << "2.0.1.8" << false;
    QTest::newRow("radio 2 fourth equal") << ma << "2.0.1.7" << "2.0.1.7" << true;
    QTest::newRow("radio 2 third differs") << ma << "2.0.2" << "2.0.1.0" << false;
    QTest::newRow("radio 2 fifth part ignored") << ma << "2.0.1.7.1" << "2.0.1.7.2" << true;
    // Storage counts as outdated even with equal texts, which is why automaticSelection still
    // picks it when both radios are current.
    QTest::newRow("storage never") << int(FirmwareComponent::Storage) << "6" << "6" << false;
}

void TestFirmwareInfo::upToDate()
{
    QFETCH(int, component);
    QFETCH(QString, current);
    QFETCH(QString, planned);
    QFETCH(bool, upToDate);
    QCOMPARE(isComponentUpToDate(FirmwareComponent(component), current, planned), upToDate);
}

void TestFirmwareInfo::automaticSelection_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("radio1Current");
    QTest::addColumn<QString>("radio2Current");
    QTest::addColumn<bool>("loaderInPackage");
    QTest::addColumn<QString>("expected"); // selected: 1 radio 1, L loader, 2 radio 2, S storage
    QTest::newRow("api, all old") << 1 << "4.0" << "5.0.0" << true << "1L2S";
    QTest::newRow("api, radios current") << 1 << "4.1.2" << "5.0.1" << true << "S";
    // Without a loader file Radio 1 is still selected, just without its loader.
    QTest::newRow("api, no loader file") << 1 << "4.0" << "5.0.1.3" << false << "1S";
    // Radio 2 is as old as in the first row and Storage is never up to date, yet mode 2 selects
    // neither. The next row shows the same for mode 3.
    QTest::newRow("first generation") << 2 << "4.0" << "5.0.0" << true << "1L";
    QTest::newRow("bootloader, current") << 3 << "4.1.2" << "5.0.0" << true << "";
    QTest::newRow("no device") << 0 << "4.0" << "5.0.0" << true << "";
}

void TestFirmwareInfo::automaticSelection()
{
    QFETCH(int, mode);
    QFETCH(QString, radio1Current);
    QFETCH(QString, radio2Current);
    QFETCH(bool, loaderInPackage);
    QFETCH(QString, expected);
    FirmwareInfo info;
    info.entries = filesFor(QStringLiteral("a"));
    if (!loaderInPackage)
        info.entries.removeLast();
    info.planComponents(manifest("\"1232\": {\"A\": " + revisionObject(QStringLiteral("a")) + "}"), 1232, 1);
    // The installed versions are not part of the manifest, so they are set by hand before the
    // selection compares them with the plan.
    info.component(FirmwareComponent::Radio1).currentVersion = radio1Current;
    info.component(FirmwareComponent::Radio2).currentVersion = radio2Current;
    const AutomaticSelection s = info.automaticSelection(mode);
    // Turns the four flags into one text in the order of the expected column, so a mismatch shows
    // the whole selection at once.
    QString got;
    got += s.radio1 ? "1" : "";
    got += s.radio1Loader ? "L" : "";
    got += s.radio2 ? "2" : "";
    got += s.storage ? "S" : "";
    QCOMPARE(got, expected);
}

void TestFirmwareInfo::findEntry()
{
    FirmwareInfo info;
    // Three entries share a name. The first has no data and is passed over; of the other two the
    // earlier one wins.
    info.entries = {file(QStringLiteral("x.bin"), QByteArray()), file(QStringLiteral("x.bin"), "second"),
                    file(QStringLiteral("x.bin"), "third")};
    // Checked first because a failed QVERIFY leaves the function, so the next line does not
    // dereference a null pointer. The comparison of names is case-sensitive, as the capital X
    // below shows.
    QVERIFY(info.findPackageEntry(QStringLiteral("x.bin")));
    QCOMPARE(info.findPackageEntry(QStringLiteral("x.bin"))->data, QByteArray("second"));
    QVERIFY(!info.findPackageEntry(QStringLiteral("X.bin")));
    QVERIFY(!info.findPackageEntry(QString()));
}

QTEST_GUILESS_MAIN(TestFirmwareInfo)
#include "tst_firmwareinfo.moc"
